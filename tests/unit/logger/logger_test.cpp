#include <gtest/gtest.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/option_store.h"
#include "logger/logger.h"

namespace {

using logger::Kind;

TEST(Logger, ColorDecision) {
  struct Case {
    const char* force;
    bool tty;
    const char* term;
    bool vtOk;
    bool want;
  };
  const Case cases[] = {
      {nullptr, true, "xterm", true, true},     // console
      {nullptr, false, "xterm", true, false},   // redirected
      {nullptr, true, "dumb", true, false},     // dumb terminal, not forced
      {nullptr, true, "xterm", false, false},   // console mode cannot be switched
      {"0", true, "xterm", true, false},        // FORCE_COLOR=0 on a console
      {"-5", true, nullptr, true, false},
      {"false", true, "xterm", true, false},
      {"1", false, "xterm", false, false},      // forced, redirected: still off (no console)
      {"1", false, "dumb", false, true},        // forced with TERM=dumb: on even when redirected
      {"", false, "dumb", false, true},         // empty counts as forced
      {"true", false, "dumb", false, true},
      {"127", false, "dumb", false, true},
      {"128", false, "dumb", false, false},     // out of range: as if unset
      {"yes", true, "xterm", true, true},       // not a recognised value: as if unset
      {"yes", false, "dumb", false, false},
      {"TRUE", false, "dumb", false, false},    // only "true" in lower case forces
      {"1", true, "xterm", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logger::ColorDecision(c.force, c.tty, c.term, c.vtOk), c.want)
        << "FORCE_COLOR=" << (c.force ? c.force : "(unset)") << " tty=" << c.tty
        << " TERM=" << (c.term ? c.term : "(unset)") << " vt=" << c.vtOk;
  }
}

TEST(Logger, Styling) {
  struct Case {
    Kind kind;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {Kind::In, "> GET /a.txt", "\x1b[36m> GET /a.txt\x1b[39m"},
      {Kind::Banner, "Velorinth Wickerlight! v3.0.3", "\x1b[33mVelorinth Wickerlight! v3.0.3\x1b[39m"},
      {Kind::Conn, "c", "\x1b[93mc\x1b[39m"},
      {Kind::Out, "< Sending /a", "\x1b[92m< Sending /a\x1b[39m"},
      {Kind::Stats, "s", "\x1b[90ms\x1b[39m"},
      {Kind::Err, "! boom", "\x1b[1m\x1b[41m\x1b[93m! boom\x1b[39m\x1b[49m\x1b[22m"},
      {Kind::In, "", ""},
      // Line feeds: each physical line coloured on its own; CR LF kept as a pair.
      {Kind::In, "a\nb", "\x1b[36ma\x1b[39m\n\x1b[36mb\x1b[39m"},
      {Kind::In, "a\r\nb", "\x1b[36ma\x1b[39m\r\n\x1b[36mb\x1b[39m"},
      {Kind::In, "a\rb", "\x1b[36ma\rb\x1b[39m"},
      {Kind::In, "a\n", "\x1b[36ma\x1b[39m\n\x1b[36m\x1b[39m"},
      // A closing sequence inside the text cannot end the colour early.
      {Kind::In, "x\x1b[39my", "\x1b[36mx\x1b[36my\x1b[39m"},
      {Kind::Err, "a\x1b[39mb\x1b[49mc\x1b[22md",
       "\x1b[1m\x1b[41m\x1b[93ma\x1b[93mb\x1b[41mc\x1b[22m\x1b[1md\x1b[39m\x1b[49m\x1b[22m"},
      {Kind::Err, "a\nb",
       "\x1b[1m\x1b[41m\x1b[93ma\x1b[39m\x1b[49m\x1b[22m\n\x1b[1m\x1b[41m\x1b[93mb\x1b[39m\x1b[49m\x1b[22m"},
  };
  for (const auto& c : cases) EXPECT_EQ(logger::Style(c.kind, c.text, true), c.want) << c.text;
  for (const auto& c : cases) EXPECT_EQ(logger::Style(c.kind, c.text, false), c.text);
}

// Runs fn with standard output sent to a temporary file; gives the bytes written, exactly.
template <class F>
std::string CaptureStdout(F fn) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("wicklite-logger-" + std::to_string(getpid()));
  std::FILE* f = std::fopen(path.string().c_str(), "wb");
  EXPECT_NE(f, nullptr);
  std::fflush(stdout);
  const int saved = dup(1);
  dup2(fileno(f), 1);
  fn();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::fclose(f);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  in.close();
  std::filesystem::remove(path);
  return ss.str();
}

TEST(Logger, LinesFromManyThreadsStayWhole) {
  logger::SetNoLog(false);
  logger::SetColor(true);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::string out = CaptureStdout([] {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([t] {
        std::string text = "> GET /" + std::string(200 + t * 50, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) logger::In(text);
      });
    }
    for (auto& t : ts) t.join();
  });
  logger::SetColor(false);
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_GE(line.size(), 20u);
    char c = line[12];
    EXPECT_EQ(line, logger::Style(Kind::In, "> GET /" + std::string(200 + (c - 'a') * 50, c), true));
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// A batch's lines leave together when it is flushed, with the bytes that one call per line
// writes: a line logged meanwhile comes before them, never between. They leave once (not
// again when the batch goes), and not at all without a log.
TEST(Logger, BatchLinesLeaveTogether) {
  logger::SetNoLog(false);
  logger::SetColor(true);
  std::string out = CaptureStdout([] {
    logger::Batch lines;
    lines.Add(Kind::In, "> PUT /a");
    logger::Stats("meanwhile");
    lines.Add(Kind::Err, "! Error: x\ny");
    lines.Flush();
    lines.Add(Kind::Out, "< Receiving /b");
  });
  EXPECT_EQ(out, logger::Style(Kind::Stats, "meanwhile", true) + "\n" + logger::Style(Kind::In, "> PUT /a", true) +
                     "\n" + logger::Style(Kind::Err, "! Error: x\\ny", true) + "\n" +
                     logger::Style(Kind::Out, "< Receiving /b", true) + "\n");

  logger::SetNoLog(true);
  out = CaptureStdout([] {
    logger::Batch lines;
    lines.Add(Kind::Err, "! Error: x");
  });
  EXPECT_EQ(out, "");
  logger::SetNoLog(false);
  logger::SetColor(false);
}

// Texts a client can put into a line (a path, a name, its version text): each call writes
// exactly one line, whose only control sequences are the kind's colours, and printable text
// (non-ASCII too) arrives byte for byte.
TEST(Logger, ClientTextCannotBreakTheLineOrDriveTheTerminal) {
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"> Delete /x\n< Object deleted", "> Delete /x\\n< Object deleted"},
      {"> Delete /x\r\n< Object deleted\r", "> Delete /x\\r\\n< Object deleted\\r"},
      {"> GET /\x1b]0;title\a\x1b[2J\x1b[39m\x1b[22m", "> GET /\\x1b]0;title\\a\\x1b[2J\\x1b[39m\\x1b[22m"},
      {"> GET /\xc2\x9b" "31m\xc2\x9d" "0;t\xc2\x9c", "> GET /\\u009b31m\\u009d0;t\\u009c"},
      {"> GET /\x9b" "31m\xff\x7f", "> GET /\\x9b31m\\xff\\x7f"},
      {"SSH-2.0-x\x1b[5m\x08\x08", "SSH-2.0-x\\x1b[5m\\b\\b"},
      {"> GET /h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82 \\ \"", "> GET /h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82 \\ \""},
  };
  using Log = void (*)(std::string_view);
  const std::pair<Kind, Log> kinds[] = {{Kind::Banner, logger::Banner}, {Kind::Err, logger::Err},
                                        {Kind::Conn, logger::Conn},     {Kind::In, logger::In},
                                        {Kind::Out, logger::Out},       {Kind::Stats, logger::Stats}};
  logger::SetNoLog(false);
  for (bool color : {false, true}) {
    logger::SetColor(color);
    for (const auto& c : cases) {
      for (const auto& [kind, log] : kinds) {
        std::string want = logger::Style(kind, c.shown, color) + "\n";
        EXPECT_EQ(CaptureStdout([&, log = log] { log(c.text); }), want) << c.shown;
        EXPECT_EQ(CaptureStdout([&, kind = kind] { logger::Batch().Add(kind, c.text); }), want) << c.shown;
      }
      // The escaped text holds no ESC, CR or LF of its own: the line above is one line and its
      // only ESC bytes are the colours that Style puts around it.
      EXPECT_EQ(c.shown.find_first_of("\x1b\r\n"), std::string::npos);
    }
  }
  logger::SetColor(false);
}

// The program's own text of several lines (a stack trace) keeps its lines, each coloured on
// its own; other control characters in it are escaped all the same.
TEST(Logger, ErrLinesKeepsTheProgramsOwnLineBreaks) {
  logger::SetNoLog(false);
  logger::SetColor(true);
  const std::string out = CaptureStdout([] { logger::ErrLines("Recovered: trace\n#0 f\x1b[2J\n#1 g"); });
  logger::SetColor(false);
  EXPECT_EQ(out, logger::Style(Kind::Err, "Recovered: trace\n#0 f\\x1b[2J\n#1 g", true) + "\n");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
}

TEST(Logger, NoLogSilencesEveryKindAndInitReadsTheStore) {
  cli::Option nolog{"nolog", 0, cli::OptionKind::Bool, "false", "true", "", true};
  cli::Option nocolor{"nocolor", 0, cli::OptionKind::Bool, "false", "true", "", true};
  cli::Store().Bind("nolog", &nolog);
  cli::Store().Bind("nocolor", &nocolor);
  logger::SetColor(true);
  logger::LogInit();
  EXPECT_FALSE(logger::ColorOn());  // --nocolor turns colour off
  std::string out = CaptureStdout([] {
    logger::Banner("b");
    logger::Err("e");
    logger::Conn("c");
    logger::In("i");
    logger::Out("o");
    logger::Stats("s");
  });
  EXPECT_EQ(out, "");

  nolog.value = "false";
  logger::LogInit();
  out = CaptureStdout([] {
    logger::Banner("b");
    logger::In("");
    logger::Stats("s");
  });
  EXPECT_EQ(out, "b\n\ns\n");
  cli::Store().Clear();
  logger::SetNoLog(false);
}

}  // namespace
