// Loaded into tavrokeep with LD_PRELOAD to make libcurl fail where a real system
// only fails when memory runs out. TAVROKEEP_TEST_CURL_FAILS says what fails:
//   "global"         curl_global_init
//   "off-main"       curl_easy_init on any thread but the main one
#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

bool fails(const char* what) {
    const char* chosen = std::getenv("TAVROKEEP_TEST_CURL_FAILS");
    return chosen && std::strcmp(chosen, what) == 0;
}

template <class Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" CURLcode curl_global_init(long flags) {
    if (fails("global")) return CURLE_FAILED_INIT;
    return real<CURLcode (*)(long)>("curl_global_init")(flags);
}

extern "C" CURL* curl_easy_init() {
    if (fails("off-main") && syscall(SYS_gettid) != getpid()) return nullptr;
    return real<CURL* (*)()>("curl_easy_init")();
}
