// Scenarios of the whole program on a headless screen: each test runs in a fresh current
// directory that holds real QUERY.DAT and PRINTERS.DAT files, with the program's own files
// closed and its globals and record buffers blank, and a recording BROWSE in the tools folder.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data/files.hpp"
#include "platform/command.hpp"
#include "platform/cp437.hpp"
#include "platform/headless.hpp"
#include "platform/keyed_fault.hpp"
#include "platform/screen.hpp"
#include "platform/text.hpp"
#include "shell/globals.hpp"
#include "store/keyed_file.hpp"
#include "support/screen_support.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

namespace fs = std::filesystem;

// A query as the tests write it: name, description, first parameter line.
struct QueryRow {
  std::string name, desc, line1;
};

class Scenario : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = make_temp_dir("talven_scenario_");
    ASSERT_FALSE(dir_.empty());
    fs::current_path(dir_);
    data::QUERY().close();
    data::PRINTERS().close();
    data::QUERY().clear();
    data::PRINTERS().clear();
    talven::reset_globals();
    platform::KeyedFile::set_stale_mark_limit(0);
    platform::keyed_fault::install();
    platform::keyed_fault::clear();
    // BROWSE records its arguments in browse.log of the current directory.
    fs::create_directory(dir_ / "bin");
    {
      std::ofstream b(dir_ / "bin" / "BROWSE");
      b << "#!/bin/sh\necho \"$@\" >> browse.log\n";
    }
    fs::permissions(dir_ / "bin" / "BROWSE", fs::perms::owner_all);
    old_tools_ = platform::tools_dir();
    platform::set_tools_dir((dir_ / "bin").string());
  }

  void TearDown() override {
    data::QUERY().close();
    data::PRINTERS().close();
    platform::KeyedFile::set_stale_mark_limit(0);
    platform::keyed_fault::clear();
    platform::set_tools_dir(old_tools_);
    fs::current_path(old_);
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  // Creates the data files (QUERY.DAT with these queries) as another station would.
  static void make_files(const std::vector<QueryRow>& rows, bool printers = true) {
    platform::KeyedFile q(data::query_layout(), "setup");
    ASSERT_TRUE(q.create()) << q.errtext();
    ASSERT_TRUE(q.share()) << q.errtext();
    for (const auto& r : rows) add(q, r);
    q.close();
    if (printers) {
      platform::KeyedFile p(data::printers_layout(), "setup");
      ASSERT_TRUE(p.create()) << p.errtext();
    }
  }

  static void add(platform::KeyedFile& q, const QueryRow& r) {
    auto* rec = reinterpret_cast<data::QueRecord*>(q.buffer());
    q.clear();
    data::assign(rec->QUERYFIL, 15, r.name);
    data::assign(rec->QUERYDES, 50, r.desc);
    data::assign(rec->QUERYLIN1, 60, r.line1);
    ASSERT_TRUE(q.add()) << r.name << ": " << q.errtext();
  }

  // The queries of QUERY.DAT in key order, read by another station: "NAME|DESC|LINE1".
  static std::vector<std::string> stored() {
    platform::KeyedFile q(data::query_layout(), "reader");
    std::vector<std::string> out;
    if (!q.share()) return {"<" + q.errtext() + ">"};
    q.set();
    while (q.next()) {
      const auto* rec = reinterpret_cast<const data::QueRecord*>(q.buffer());
      out.push_back(std::string(platform::trim_right({rec->QUERYFIL, 15})) + "|" +
                    std::string(platform::trim_right({rec->QUERYDES, 50})) + "|" +
                    std::string(platform::trim_right({rec->QUERYLIN1, 60})));
    }
    return out;
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;

 private:
  fs::path old_;
  std::string old_tools_;
};

// Runs SQL on a data file directly (to damage it the way a failed station would).
inline int exec_sql(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open(file.c_str(), &db);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc;
}

// One text from a data file, or "<none>".
inline std::string query_sql(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out = "<none>";
  if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return out;
}

// The message of the stop box on the screen (without its quotes), or "<no stop box>": the text
// inside the double frame above the prompt, read row after row.
inline std::string stop_message() {
  const std::string prompt = "Press Esc to quit program, Enter to continue";
  const auto& g = platform::Screen::get().grid();
  int prompt_row = 0;
  for (int r = 1; r <= platform::kRows && !prompt_row; ++r)
    if (g.row_text(r).find(prompt) != std::string::npos) prompt_row = r;
  if (!prompt_row) return "<no stop box>";
  int left = 0, right = 0;
  for (int c = 1; c <= platform::kCols; ++c)
    if (g.at(prompt_row, c).ch == 0xBA) (left ? right : left) = c;
  int top = prompt_row;
  while (top > 1 && g.at(top, left).ch != 0xC9) --top;
  std::string raw;
  for (int r = top + 1; r < prompt_row; ++r)
    for (int c = left + 2; c <= right - 2; ++c) raw += char(g.at(r, c).ch);
  std::string text = platform::cp437_to_utf8(raw);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return "<unquoted: " + text + ">";
  return text.substr(1, text.size() - 2);
}

}  // namespace testing_support
