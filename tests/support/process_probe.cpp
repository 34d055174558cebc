// A program for the process runner's test: writes what it was given.
//   process_probe [ARGUMENT...]
// Standard output: "argc=N", then each argument between [ and ], one a line.
// Standard error: "TARN_PROBE=<value>" or "TARN_PROBE unset", then what
// standard input held. With the first argument "exit:N" it exits with N;
// "flood:N" first writes N bytes to each of standard output and error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    int status = 0;
    if (argc > 1 && std::strncmp(argv[1], "exit:", 5) == 0) status = std::atoi(argv[1] + 5);
    if (argc > 1 && std::strncmp(argv[1], "flood:", 6) == 0) {
        const std::string bytes(static_cast<std::size_t>(std::atol(argv[1] + 6)), 'x');
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    }
    std::printf("argc=%d\n", argc - 1);
    for (int i = 1; i < argc; ++i) std::printf("[%s]\n", argv[i]);
    const char* probe = std::getenv("TARN_PROBE");
    if (probe != nullptr) std::fprintf(stderr, "TARN_PROBE=%s\n", probe);
    else std::fprintf(stderr, "TARN_PROBE unset\n");
    for (int c; (c = std::getchar()) != EOF;) std::fputc(c, stderr);
    return status;
}
