// Pages and files the commands hand to other programs (a browser, a mail, node_exporter's
// textfile collector): written whole or not at all.
#pragma once
#include <string>

namespace talven {

// Writes text to the file path: first into a new file beside it in the same directory (a name
// starting with "." and not ending in the target's extension, so that a collector reading
// "*.prom" never sees it), flushed to the disk, then renamed over path, so that a reader finds
// either the old file whole or the new one whole. The file gets the usual permissions (0666
// less the umask). path "" or "-": standard output. Returns "" on success, else the error text
// (nothing of the new text is left at path or beside it).
std::string write_whole(const std::string& path, const std::string& text);

}  // namespace talven
