// talven: the program's entry. It takes no arguments; the current directory holds the data.
int main() { return 0; }
