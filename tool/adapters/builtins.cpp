#include "tool/adapters/builtins.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "tool/adapters/command.hpp"
#include "tool/adapters/process.hpp"

namespace tolvex::adapters::builtins {

common::AdapterResponse run(const std::string& name, const common::AdapterRequest& request) {
  common::AdapterRequest work = request;
  common::fs::create_dirs(work.output);
  work.env.insert_or_assign("TOLVEX_TEST_PHASE", work.phase);
  work.env.insert_or_assign("TOLVEX_TEST_ADAPTER_OUTPUT", common::fs::path_text(work.output));
  if (name == "command") return command(work);
  for (const char* later : {"cargo", "maven", "gradle", "vitest", "playwright", "cmake"}) {
    if (name == later) throw common::error("the {} adapter is not available in this build", name);
  }
  throw common::error("unknown bundled adapter {}", name);
}

std::filesystem::path source_path(const common::AdapterRequest& request, std::string_view text) {
  constexpr std::string_view prefix = "/workspace/";
  std::filesystem::path path = text.starts_with(prefix)
                                   ? process::mount_root(request) / text.substr(prefix.size())
                                   : std::filesystem::path(text);
  if (path.is_absolute()) return path;
  return request.cwd / path;
}

}  // namespace tolvex::adapters::builtins
