#pragma once

#include <curl/curl.h>

namespace tolvex::core::libcurl {

/// The libcurl functions the tool calls. Most runs make no HTTP request, and linking libcurl
/// with its TLS, Kerberos and directory libraries costs every start of the tool (and of each
/// adapter it runs) several milliseconds, so the library is loaded on first use instead.
struct Api {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

/// The functions of "libcurl.so.4", loaded and globally initialised on the first call. Throws
/// `common::Error` naming the library and the loader's reason when it cannot be loaded or
/// lacks a function.
const Api& api();

}  // namespace tolvex::core::libcurl
