// Command-line parsing: the input split at NUL bytes gives the words after the program
// name. The program's own command tree is built afresh for every input and run through
// command resolution, option parsing, help, suggestions and completion, with serve's
// action replaced by a no-op (nothing is served) and all output dropped. The console-launch
// guard is not on this road (it belongs to the program's entry, not to parsing).
#include <string>
#include <vector>

#include "cli/execute.h"
#include "cli/option_store.h"
#include "cmd/root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  if (size > 0) {
    words.emplace_back();
    for (size_t i = 0; i < size; ++i) {
      if (data[i] == 0) {
        words.emplace_back();
      } else {
        words.back().push_back(static_cast<char>(data[i]));
      }
    }
  }
  {
    auto root = cmd::NewRootCommand();
    cli::Command* serve = root->FindChild("serve");
    if (serve == nullptr) __builtin_trap();
    serve->action = [](cli::Command&, const std::vector<std::string>&, const cli::Io&) {
      // What serve would read first: every option through the store.
      for (const char* k : {"bindto", "user", "pass", "dir"}) (void)cli::Store().GetString(k);
      for (const char* k : {"readonly", "nolog", "nocolor"}) (void)cli::Store().GetBool(k);
    };
    size_t outBytes = 0;
    cli::Io io{[&](std::string_view s) { outBytes += s.size(); }, [&](std::string_view s) { outBytes += s.size(); }};
    int code = cli::Execute(*root, words, io);
    if (code != 0 && code != 1) __builtin_trap();
    cli::Store().Clear();  // the bindings point into this tree
  }
  return 0;
}
