#include <string>
#include <vector>

#include "http.h"
#include "run.h"

int main(int argc, char** argv) {
    tk::CurlGlobal curl;
    std::vector<std::string> args(argv, argv + argc);
    return tk::run_main(args);
}
