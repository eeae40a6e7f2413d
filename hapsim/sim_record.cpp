// Writing the CSV record.
#include "hapsim/sim_record.h"

#include <clocale>

#include "servo/line_tokens.h"

// Writes the CSV record through one buffered stream. Open creates the file and its header, Row
// adds a line to the buffer and Flush passes it on; Row and Flush do nothing while no file is
// open, so callers need not check.
SimRecord::~SimRecord() {
    if (file_) std::fclose(file_);
}

bool SimRecord::Open(const std::string &path, int axes, std::string *error) {
    file_ = std::fopen(path.c_str(), "we");
    if (!file_) {
        *error = "cannot create record file '" + path + "'";
        return false;
    }
    // The stream uses this buffer until fclose, so it must outlive Open. Being static, it serves
    // one open record at a time.
    static char buffer[1 << 16];
    setvbuf(file_, buffer, _IOFBF, sizeof buffer);
    std::fputs("time", file_);
    for (int i = 0; i < axes; ++i) std::fprintf(file_, ",force%d", i);
    for (int i = 0; i < axes; ++i) std::fprintf(file_, ",position%d", i);
    std::fputs(",buttons,command\n", file_);
    std::fflush(file_);
    return true;
}

void SimRecord::Row(double time, const SimPhysics &physics, const std::vector<uint8_t> &toggles,
                    const char *command) {
    if (!file_) return;
    ClassicNumbers numbers;
    std::fprintf(file_, "%.6f", time);
    for (int i = 0; i < physics.Axes(); ++i) std::fprintf(file_, ",%.6g", physics.Body(i).motor);
    for (int i = 0; i < physics.Axes(); ++i) std::fprintf(file_, ",%.6g", physics.Body(i).position);
    std::fputc(',', file_);
    // The toggles share one column: values 1, 0, 1 give "101".
    for (uint8_t t : toggles) std::fputc(t ? '1' : '0', file_);
    std::fprintf(file_, ",%s\n", command);
}

void SimRecord::Flush() {
    if (file_) std::fflush(file_);
}
