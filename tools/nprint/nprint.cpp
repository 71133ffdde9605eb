// NPRINT <file> Q=<queue>: prints a report on the CUPS print queue of that name, one sheet
// per page of the report, and tells what became of the job. The option Q= is matched
// without regard to case. The file name and the queue name are code page 437 text.
//
// What is sent depends on what the queue takes. The report is first cut into its pages
// (pages.hpp): a form feed ends a page, and a page is what lies between two form feeds.
//   A queue that takes PDF (a page printer) gets a PDF document that NPRINT draws itself
//   with cairo and pango (pdf.hpp): one PDF page per report page, on the queue's default
//   paper, in a monospaced font sized so that the longest page and the widest line fit. The
//   sheets are then the report's pages by construction, whatever the page length (1 to 99
//   lines, or more), and no filter's own idea of lines per page, margins or page ends comes
//   into it. The document holds only the glyphs it uses, compressed, and its text can be
//   read back; its title is the file's name.
//   Any other queue (a text printer) gets the pages as UTF-8 plain text with single form
//   feeds between them, for the print system's text filter. That filter breaks pages on
//   its own when a page holds more lines than its page length, and a page that fills the
//   page length exactly is followed by an empty sheet; so the job carries a page length one
//   line longer than the longest page and a width one wider than the widest line (text
//   filter: page-height, page-width, at least 66 and 80, and no margins, which that filter
//   counts inside them; a PDF text filter, used when no monospaced font is found: lines and
//   characters per inch to fit 9 by 6.5 inches, at least 6 and 10). Pages beyond 132 lines
//   or 200 characters (a raw listing that was never made a report) are left to the filter's
//   own page length. Every job asks for one page per sheet (number-up 1).
//
// After the job is sent NPRINT waits (at most 15 s) until the print system has finished it,
// and reads its outcome: the job's state and the number of pages printed.
//
// Printed: "Queued <file> on <queue> as job <queue>-<id>" on standard output, exit status 0
// (also when the print system keeps no record of the finished job).
// Queued but not printed when the wait ends: the same line and a second one that says where
// the job stands and why (still printing, waiting for its printer, waiting on a stopped
// printer (said at once), or held), exit status 3. The job goes on; its outcome is the print
// system's to tell (lpstat).
// Failure, on standard error with exit status 1: the file is missing or unreadable, no
// print queue is given, the queue is unknown, no print service answers, the service refused
// the job, or the job ended without printing anything (stopped, cancelled, aborted, or
// finished with no page): the message says which, with the print system's own reason.
// Wrong use: usage, exit 2.
//
// At a terminal the messages are written for the program's blue window: in white on blue
// from the cursor's row (row 25) upwards, without scrolling the screen; after success (or a
// job still under way) the lines stay until a key is pressed or 4 seconds have passed, after
// a failure until Enter. Names and messages reach the terminal only as visible characters
// (control bytes as their code page 437 glyphs).
#include <cups/cups.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pages.hpp"
#include "pdf.hpp"
#include "platform/cp437.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// ---- messages ----

bool g_styled[3] = {false, false, false};  // per file descriptor 1, 2: a terminal

// Characters of UTF-8 text.
size_t width_of(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A line broken into lines of at most `width` characters, at blanks where it can be.
std::vector<std::string> wrapped(const std::string& line, size_t width) {
  std::vector<std::string> out;
  std::string rest = line;
  while (width_of(rest) > width) {
    size_t cut = 0, count = 0, blank = std::string::npos;
    for (; cut < rest.size(); ++cut) {
      if ((static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) continue;
      if (count == width) break;
      if (rest[cut] == ' ') blank = cut;
      ++count;
    }
    const size_t end = blank != std::string::npos && blank > 0 ? blank : cut;
    out.push_back(rest.substr(0, end));
    rest = rest.substr(end < rest.size() && rest[end] == ' ' ? end + 1 : end);
  }
  out.push_back(rest);
  return out;
}

// Writes the lines of a message to stdout or stderr. At a terminal: in white on blue, broken
// into lines of at most 79 characters, the last line on the cursor's row and the others
// above it, each line cleared first, no line end (the screen does not scroll); elsewhere
// plain lines.
void say(int fd, const std::vector<std::string>& message) {
  std::string out;
  if (!g_styled[fd]) {
    for (const auto& l : message) out += l + "\n";
  } else {
    std::vector<std::string> lines;
    for (const auto& l : message)
      for (auto& part : wrapped(l, 79)) lines.push_back(part);
    out += "\x1b[0;1;37;44m";
    if (lines.size() > 1) out += "\x1b[" + std::to_string(lines.size() - 1) + "A";
    for (size_t i = 0; i < lines.size(); ++i) {
      out += "\r\x1b[2K" + lines[i];
      if (i + 1 < lines.size()) out += "\x1b[1B";
    }
    out += "\x1b[0m";
  }
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= size_t(n);
  }
}

// Code page 437 text (a name from the command line) as it shows on the screen.
std::string shown(const std::string& cp437) { return platform::cp437_to_utf8(cp437); }

// ---- waiting at the terminal ----

termios g_saved_mode;
bool g_mode_changed = false;

void restore_mode() {
  if (g_mode_changed) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
  g_mode_changed = false;
}

void on_signal(int sig) {
  restore_mode();
  signal(sig, SIG_DFL);
  raise(sig);
}

// Reads keys in single-key mode for as long as it lives; the mode is restored at the end and
// on SIGINT, SIGTERM, SIGHUP.
class KeyMode {
 public:
  KeyMode() {
    if (tcgetattr(STDIN_FILENO, &g_saved_mode) != 0) return;
    termios raw = g_saved_mode;
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, on_signal);
    // Keys typed before the message showed do not count: the user has not read it yet.
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0) g_mode_changed = true;
  }
  ~KeyMode() { restore_mode(); }
  KeyMode(const KeyMode&) = delete;
  KeyMode& operator=(const KeyMode&) = delete;

  // Waits for a key (any key, or only Enter) for at most limit_ms (< 0: no limit).
  // Returns false when the time ran out.
  bool wait_key(bool enter_only, int limit_ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
      int wait_ms = 1000;
      if (limit_ms >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        wait_ms = int(std::min<long long>(left, 1000));
      }
      pollfd p{STDIN_FILENO, POLLIN, 0};
      int r = poll(&p, 1, wait_ms);
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
      char buf[64];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) return false;  // the terminal is gone
      if (!enter_only) return true;
      for (ssize_t i = 0; i < n; ++i)
        if (buf[i] == '\r' || buf[i] == '\n') return true;
    }
  }
};

std::vector<std::string> g_failure;  // the lines of the failure message

// Shows the failure; at a terminal it stays until Enter.
void show_failure() {
  const bool interactive = isatty(STDIN_FILENO);
  std::vector<std::string> lines = g_failure;
  if (interactive) lines.push_back("Press Enter to continue");
  say(STDERR_FILENO, lines);
  if (!interactive) return;
  KeyMode keys;
  keys.wait_key(true, -1);
}

void pause_after_success() {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return;
  KeyMode keys;
  keys.wait_key(false, 4000);
}

// ---- the print system ----

// The exit status of a job queued whose outcome is not known yet.
constexpr int kUnderWay = 3;

int usage() {
  say(STDERR_FILENO, {"Usage: NPRINT <file> Q=<queue>"});
  return 2;
}

int fail(const std::vector<std::string>& lines) {
  g_failure = lines;
  return 1;
}

// The print service cannot be reached (rather than refusing the request).
bool no_service(ipp_status_t status) {
  return status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
}

std::string printer_uri(const std::string& queue_utf8) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", queue_utf8.c_str());
  return uri;
}

struct Queue {
  ipp_status_t status = IPP_STATUS_OK;  // of the question; IPP_STATUS_ERROR_NOT_FOUND: no such queue
  bool takes_pdf = false;
  bool stopped = false;                 // printer-state stopped (disabled, or halted by an error)
  std::string message;                  // printer-state-message (UTF-8, unchecked)
  double width = 595.28, height = 841.89;  // the default paper in points (A4 when not told)
};

// Paper size in points from a self-describing media name ("iso_a4_210x297mm",
// "na_letter_8.5x11in"); false when the name gives none.
bool paper_of(const std::string& media, double& width, double& height) {
  const size_t last = media.rfind('_');
  const std::string dims = media.substr(last == std::string::npos ? 0 : last + 1);
  double w = 0, h = 0;
  char unit[3] = {};
  if (std::sscanf(dims.c_str(), "%lfx%lf%2s", &w, &h, unit) != 3 || w <= 0 || h <= 0) return false;
  const double scale = std::string(unit) == "mm" ? 72.0 / 25.4 : std::string(unit) == "in" ? 72.0 : 0;
  if (scale == 0) return false;
  width = w * scale;
  height = h * scale;
  return true;
}

// What the queue takes and its paper; the defaults when the service does not say.
Queue queue_of(const std::string& queue_utf8) {
  Queue q;
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri(queue_utf8).c_str());
  static const char* const wanted[] = {"document-format-supported", "media-default", "printer-state",
                                       "printer-state-message"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr, wanted);
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  q.status = response ? ippGetStatusCode(response) : cupsLastError();
  if (response && q.status <= IPP_STATUS_OK_EVENTS_COMPLETE) {
    if (ipp_attribute_t* a = ippFindAttribute(response, "document-format-supported", IPP_TAG_MIMETYPE))
      q.takes_pdf = ippContainsString(a, "application/pdf");
    if (ipp_attribute_t* a = ippFindAttribute(response, "media-default", IPP_TAG_ZERO)) {
      const char* m = ippGetString(a, 0, nullptr);
      if (m) paper_of(m, q.width, q.height);
    }
    if (ipp_attribute_t* a = ippFindAttribute(response, "printer-state", IPP_TAG_ENUM))
      q.stopped = ippGetInteger(a, 0) == IPP_PSTATE_STOPPED;
    if (ipp_attribute_t* a = ippFindAttribute(response, "printer-state-message", IPP_TAG_TEXT))
      q.message = ippGetString(a, 0, nullptr) ? ippGetString(a, 0, nullptr) : "";
  }
  ippDelete(response);
  return q;
}

struct JobState {
  bool known = false;  // the service still holds the job's record
  int state = 0;       // ipp_jstate_t
  int pages = -1;      // job-impressions-completed, -1 when not given
  std::string message; // job-printer-state-message (UTF-8, unchecked)
  std::string reasons; // job-state-reasons, comma-separated
};

JobState job_state(const std::string& queue_utf8, int job_id) {
  JobState js;
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri(queue_utf8).c_str());
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  static const char* const wanted[] = {"job-state", "job-impressions-completed",
                                       "job-printer-state-message", "job-state-reasons"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr, wanted);
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");  // frees the request
  if (response && ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE) {
    js.known = true;
    if (ipp_attribute_t* a = ippFindAttribute(response, "job-state", IPP_TAG_ENUM)) js.state = ippGetInteger(a, 0);
    if (ipp_attribute_t* a = ippFindAttribute(response, "job-impressions-completed", IPP_TAG_INTEGER))
      js.pages = ippGetInteger(a, 0);
    if (ipp_attribute_t* a = ippFindAttribute(response, "job-printer-state-message", IPP_TAG_TEXT))
      js.message = ippGetString(a, 0, nullptr) ? ippGetString(a, 0, nullptr) : "";
    if (ipp_attribute_t* a = ippFindAttribute(response, "job-state-reasons", IPP_TAG_KEYWORD)) {
      for (int i = 0; i < ippGetCount(a); ++i) {
        const std::string r = ippGetString(a, i, nullptr) ? ippGetString(a, i, nullptr) : "";
        if (r.empty() || r == "none" || r == "processing-to-stop-point" || r == "job-printing") continue;
        js.reasons += (js.reasons.empty() ? "" : ", ") + r;
      }
    }
  }
  ippDelete(response);
  return js;
}

// The job's options: page length and width beyond the report's longest page and widest
// line, so that the filter breaks pages only at the report's form feeds.
int page_options(const nprint::PrintPages& p, bool text_printer, cups_option_t** options) {
  int n = cupsAddOption("number-up", "1", 0, options);
  if (text_printer) {
    // The text filter counts its margins in lines and characters, inside the page height
    // and width: none, so the report prints line for line as it is.
    for (const char* side : {"page-top", "page-bottom", "page-left", "page-right"})
      n = cupsAddOption(side, "0", n, options);
  }
  const int lines = p.most_lines + 1, columns = p.widest + 1;
  if (lines <= 132) {
    const double lpi = std::max(6.0, lines / 9.0);
    char v[32];
    std::snprintf(v, sizeof v, "%.3f", lpi);
    n = cupsAddOption("lpi", v, n, options);
    n = cupsAddOption("page-height", std::to_string(std::max(66, lines)).c_str(), n, options);
  }
  if (columns <= 200) {
    const double cpi = std::max(10.0, columns / 6.5);
    char v[32];
    std::snprintf(v, sizeof v, "%.3f", cpi);
    n = cupsAddOption("cpi", v, n, options);
    n = cupsAddOption("page-width", std::to_string(std::max(80, columns)).c_str(), n, options);
  }
  return n;
}

int print(int argc, char** argv) {
  std::string file, queue;
  bool have_file = false, have_queue = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() >= 2 && (a[0] == 'Q' || a[0] == 'q') && a[1] == '=') {
      if (have_queue) return usage();
      queue = a.substr(2);
      have_queue = true;
    } else if (!have_file) {
      file = a;
      have_file = true;
    } else {
      return usage();
    }
  }
  if (!have_file || !have_queue) return usage();
  if (queue.empty()) return fail({"NPRINT: no print queue given (Q=<queue>)"});
  const std::string file_shown = shown(file), queue_shown = shown(queue);
  struct stat st {};
  if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail({"NPRINT: cannot print " + file_shown + ": file not found"});
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail({"NPRINT: cannot print " + file_shown + ": " + std::strerror(errno)});
  const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail({"NPRINT: cannot print " + file_shown + ": cannot read it"});
  const nprint::PrintPages pages = nprint::print_pages(report);
  if (pages.pages.empty()) return fail({"NPRINT: " + file_shown + " holds nothing to print"});
  auto refused = [&](ipp_status_t status, const char* why) {
    if (no_service(status)) return fail({"NPRINT: no print service answers; " + file_shown + " was not printed"});
    if (status == IPP_STATUS_ERROR_NOT_FOUND)
      return fail({"NPRINT: print queue " + queue_shown + " is unknown; " + file_shown + " was not printed"});
    return fail({"NPRINT: " + file_shown + " was not printed on " + queue_shown + ": " +
                 nprint::visible_utf8(why ? why : "refused")});
  };
  const std::string queue_utf8 = platform::cp437_to_utf8(queue);
  const Queue target = queue_of(queue_utf8);
  if (target.status == IPP_STATUS_ERROR_NOT_FOUND || no_service(target.status))
    return refused(target.status, "");
  // (a big report takes a while to draw: the user sees at once that it is under way)
  if (g_styled[STDOUT_FILENO]) say(STDOUT_FILENO, {"Printing " + file_shown + " on " + queue_shown + " ..."});
  std::optional<std::string> pdf;
  if (target.takes_pdf) pdf = nprint::render_pdf(pages, target.width, target.height, file_shown);
  const std::string format = pdf ? "application/pdf" : CUPS_FORMAT_TEXT;
  const std::string document = pdf ? std::move(*pdf) : pages.utf8_text();
  cups_option_t* options = nullptr;
  const int n_options =
      pdf ? cupsAddOption("number-up", "1", 0, &options) : page_options(pages, !target.takes_pdf, &options);
  const int job = cupsCreateJob(CUPS_HTTP_DEFAULT, queue_utf8.c_str(), file_shown.c_str(), n_options, options);
  cupsFreeOptions(n_options, options);
  if (job <= 0) return refused(cupsLastError(), cupsLastErrorString());
  if (cupsStartDocument(CUPS_HTTP_DEFAULT, queue_utf8.c_str(), job, file_shown.c_str(), format.c_str(), 1) !=
          HTTP_STATUS_CONTINUE ||
      cupsWriteRequestData(CUPS_HTTP_DEFAULT, document.data(), document.size()) != HTTP_STATUS_CONTINUE ||
      cupsFinishDocument(CUPS_HTTP_DEFAULT, queue_utf8.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE) {
    const ipp_status_t status = cupsLastError();
    const std::string why = cupsLastErrorString() ? cupsLastErrorString() : "";
    cupsCancelJob2(CUPS_HTTP_DEFAULT, queue_utf8.c_str(), job, 0);
    return refused(status, why.c_str());
  }
  const std::string job_name = queue_shown + "-" + std::to_string(job);
  const std::string queued = "Queued " + file_shown + " on " + queue_shown + " as job " + job_name;

  // Until the job has ended, or waits on a stopped printer, or 15 s have passed.
  const auto until = Clock::now() + std::chrono::seconds(15);
  JobState js = job_state(queue_utf8, job);
  Queue now = target;
  while (js.known && js.state < IPP_JSTATE_STOPPED && Clock::now() < until) {
    if (js.state == IPP_JSTATE_PENDING && (now = queue_of(queue_utf8)).stopped) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    js = job_state(queue_utf8, job);
  }
  const std::string reason = nprint::visible_utf8(!js.message.empty() ? js.message : js.reasons);
  const std::string because = reason.empty() ? "" : ": " + reason;
  if (!js.known || js.state == IPP_JSTATE_COMPLETED) {
    // A finished job that printed no page failed in a filter (an unprintable character, a
    // format the printer cannot take). A service that kept no record of the job, or gave no
    // page count, has accepted it; nothing more can be known.
    if (js.known && js.pages == 0)
      return fail({"NPRINT: job " + job_name + " printed nothing" + because, file_shown + " was not printed"});
    say(STDOUT_FILENO, {queued});
    return 0;
  }
  if (js.state == IPP_JSTATE_STOPPED || js.state == IPP_JSTATE_CANCELED || js.state == IPP_JSTATE_ABORTED) {
    const char* what = js.state == IPP_JSTATE_STOPPED ? "was stopped"
                       : js.state == IPP_JSTATE_CANCELED ? "was cancelled"
                                                         : "was aborted by the print system";
    return fail({"NPRINT: job " + job_name + " " + what + because, file_shown + " was not printed"});
  }
  if (js.state == IPP_JSTATE_PENDING && now.stopped) {
    const std::string why = nprint::visible_utf8(now.message);
    say(STDOUT_FILENO, {queued, "It waits: print queue " + queue_shown + " is stopped" + (why.empty() ? "" : ": " + why)});
  } else {
    const std::string where = js.state == IPP_JSTATE_HELD        ? "The job is held"
                              : js.state == IPP_JSTATE_PROCESSING ? "The job is still printing"
                                                                  : "The job waits for its printer";
    say(STDOUT_FILENO, {queued, where + because});
  }
  return kUnderWay;
}

}  // namespace

int main(int argc, char** argv) {
  g_styled[STDOUT_FILENO] = isatty(STDOUT_FILENO);
  g_styled[STDERR_FILENO] = isatty(STDERR_FILENO);
  const int rc = print(argc, argv);
  if (rc == 1) show_failure();
  if (rc == 0 || rc == kUnderWay) pause_after_success();
  return rc;
}
