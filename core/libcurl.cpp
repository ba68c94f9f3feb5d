/*
 * Loads libcurl at run time with dlopen, puts the functions the tool calls into an `Api` table,
 * runs curl's global initialisation once, and hands the table out through `api()`. `load()` opens
 * the library, resolves each symbol through a lambda that throws `common::Error` naming the
 * missing function, and initialises only after every lookup has succeeded.
 */
#include "core/libcurl.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <string>

#include "common/error.hpp"

namespace tolvex::core::libcurl {

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

// dlerror gives null when no loader error is pending, so a fixed text stands in and the message
// never holds a null pointer.
std::string loader_error() {
  const char* text = ::dlerror();
  return text ? std::string(text) : std::string("unknown reason");
}

Api load() {
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    throw common::Error(fmt::format("{} could not be loaded: {}", kLibrary, loader_error()));
  }
  // The cast target is taken from the slot's own type, so each function pointer keeps the
  // signature declared in `Api`.
  auto find = [library](auto& slot, const char* name) {
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) {
      throw common::Error(fmt::format("{} lacks {}: {}", kLibrary, name, loader_error()));
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
  Api api{};
  // global_init is needed only here, so it is resolved into a local and not kept in `Api`.
  CURLcode (*global_init)(long) = nullptr;
  find(global_init, "curl_global_init");
  find(api.easy_init, "curl_easy_init");
  find(api.easy_cleanup, "curl_easy_cleanup");
  find(api.easy_reset, "curl_easy_reset");
  find(api.easy_setopt, "curl_easy_setopt");
  find(api.easy_perform, "curl_easy_perform");
  find(api.easy_getinfo, "curl_easy_getinfo");
  find(api.easy_strerror, "curl_easy_strerror");
  find(api.slist_append, "curl_slist_append");
  find(api.slist_free_all, "curl_slist_free_all");
  // Initialisation comes after all lookups because its failure is reported through easy_strerror,
  // which must already be resolved.
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    throw common::Error(
        fmt::format("{} could not be initialised: {}", kLibrary, api.easy_strerror(rc)));
  }
  // The library stays loaded for the rest of the process.
  return api;
}

}  // namespace

const Api& api() {
  // A failed load throws out of the initialiser, so the next call tries again.
  static const Api loaded = load();
  return loaded;
}

}  // namespace tolvex::core::libcurl
