// Runs the registered benchmarks while the program's own console lines, which it writes to
// standard output, go to /dev/null; the benchmarks report on standard error, and standard
// output is back for the closing table.
#pragma once

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace bwbench {

inline void run_benchmarks_quietly(int* argc, char** argv) {
    benchmark::Initialize(argc, argv);
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    close(null);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    benchmark::Shutdown();
}

} // namespace bwbench
