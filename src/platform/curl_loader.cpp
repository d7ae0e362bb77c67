#include "platform/curl_loader.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>

// The forwarding definitions below must not meet the type-checking macros.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

namespace tolva::curl_loader {

namespace {

// Every entry point the HTTP client uses: return type, name, parameters, arguments,
// and what it returns when the library is missing.
#define TOLVA_CURL_ENTRY_POINTS(X)                                                                                \
  X(CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)                                        \
  X(CURL*, curl_easy_init, (void), (), nullptr)                                                                   \
  X(void, curl_easy_cleanup, (CURL * h), (h), void())                                                                 \
  X(const char*, curl_easy_strerror, (CURLcode c), (c), "libcurl is not available")                               \
  X(CURLM*, curl_multi_init, (void), (), nullptr)                                                                 \
  X(CURLMcode, curl_multi_cleanup, (CURLM * m), (m), CURLM_BAD_HANDLE)                                            \
  X(CURLMcode, curl_multi_add_handle, (CURLM * m, CURL * h), (m, h), CURLM_BAD_HANDLE)                            \
  X(CURLMcode, curl_multi_remove_handle, (CURLM * m, CURL * h), (m, h), CURLM_BAD_HANDLE)                         \
  X(CURLMcode, curl_multi_perform, (CURLM * m, int* running), (m, running), CURLM_BAD_HANDLE)                     \
  X(CURLMcode, curl_multi_poll, (CURLM * m, struct curl_waitfd * fds, unsigned n, int ms, int* numfds),           \
    (m, fds, n, ms, numfds), CURLM_BAD_HANDLE)                                                                    \
  X(CURLMsg*, curl_multi_info_read, (CURLM * m, int* left), (m, left), nullptr)                                   \
  X(const char*, curl_multi_strerror, (CURLMcode c), (c), "libcurl is not available")                             \
  X(struct curl_slist*, curl_slist_append, (struct curl_slist * list, const char* s), (list, s), nullptr)        \
  X(void, curl_slist_free_all, (struct curl_slist * list), (list), void())                                            \
  X(time_t, curl_getdate, (const char* p, const time_t* unused), (p, unused), -1)                              \
  X(void, curl_free, (void* p), (p), void())                                                                     \
  X(CURLU*, curl_url, (void), (), nullptr)                                                                        \
  X(void, curl_url_cleanup, (CURLU * u), (u), void())                                                             \
  X(CURLUcode, curl_url_get, (CURLU * u, CURLUPart what, char** part, unsigned int flags),                  \
    (u, what, part, flags), CURLUE_BAD_HANDLE)                                                                    \
  X(CURLUcode, curl_url_set, (CURLU * u, CURLUPart what, const char* part, unsigned int flags),                  \
    (u, what, part, flags), CURLUE_BAD_HANDLE)                                                                    \
  X(const char*, curl_url_strerror, (CURLUcode c), (c), "libcurl is not available")

// The three variadic ones take exactly one argument after the option, whose type the
// option's number range gives (as libcurl itself reads it).
using SetoptFn = CURLcode (*)(CURL*, CURLoption, ...);
using GetinfoFn = CURLcode (*)(CURL*, CURLINFO, ...);

struct Library {
  void* handle = nullptr;
  std::string error;
#define TOLVA_CURL_POINTER(ret, name, params, args, missing) ret(*name) params = nullptr;
  TOLVA_CURL_ENTRY_POINTS(TOLVA_CURL_POINTER)
#undef TOLVA_CURL_POINTER
  SetoptFn curl_easy_setopt = nullptr;
  GetinfoFn curl_easy_getinfo = nullptr;
};

std::atomic<bool> g_loaded{false};

template <typename Fn>
void resolve(void* handle, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(::dlsym(handle, name));
}

const Library& library() {
  // Never destroyed: a worker may still make a call while the process exits.
  static const Library* lib = [] {
    auto* l = new Library();
    l->handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!l->handle) {
      const char* reason = ::dlerror();
      l->error = reason ? reason : "libcurl.so.4 could not be loaded";
      return l;
    }
#define TOLVA_CURL_RESOLVE(ret, name, params, args, missing) resolve(l->handle, #name, l->name);
    TOLVA_CURL_ENTRY_POINTS(TOLVA_CURL_RESOLVE)
#undef TOLVA_CURL_RESOLVE
    resolve(l->handle, "curl_easy_setopt", l->curl_easy_setopt);
    resolve(l->handle, "curl_easy_getinfo", l->curl_easy_getinfo);
    g_loaded = true;
    return l;
  }();
  return *lib;
}

}  // namespace

bool available(std::string* error) {
  const auto& lib = library();
  if (!lib.handle && error) *error = lib.error;
  return lib.handle != nullptr;
}

bool loaded() { return g_loaded.load(); }

}  // namespace tolva::curl_loader

extern "C" {

#define TOLVA_CURL_FORWARD(ret, name, params, args, missing) \
  ret name params {                                         \
    const auto& lib = tolva::curl_loader::library();        \
    if (!lib.name) return static_cast<ret>(missing);        \
    return lib.name args;                                   \
  }
TOLVA_CURL_ENTRY_POINTS(TOLVA_CURL_FORWARD)
#undef TOLVA_CURL_FORWARD

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  const auto& lib = tolva::curl_loader::library();
  if (!lib.curl_easy_setopt) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = lib.curl_easy_setopt(h, option, va_arg(ap, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = lib.curl_easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    // Object, string, list, callback and blob options: one pointer.
    rc = lib.curl_easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  const auto& lib = tolva::curl_loader::library();
  if (!lib.curl_easy_getinfo) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  // Every kind of information is written through one pointer.
  CURLcode rc = lib.curl_easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

}  // extern "C"
