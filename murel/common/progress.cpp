// Console progress lines shared by concurrent downloads.
#include "download.h"

#include "common-init.h"

#include <cstdio>

// Draws one console line per running download by moving the cursor up to the bar's own line and
// back down. The bars share a map of line numbers and a count of lines printed, both guarded by
// one mutex. The first update with a known total takes a line; completion, done or destruction
// gives it up.
std::mutex ProgressBar::mutex;
std::map<const ProgressBar*, int> ProgressBar::lines;
int ProgressBar::line_count = 0;

// The caller holds the mutex. The count restarts only when no bar is left, because the others
// measure their distance from it.
void ProgressBar::unregister(const ProgressBar* bar) {
    lines.erase(bar);
    if (lines.empty()) line_count = 0;
}

ProgressBar::~ProgressBar() {
    std::lock_guard<std::mutex> lock(mutex);
    unregister(this);
}

void ProgressBar::start(const common_download_progress& p) {
    if (inner) inner->start(p);
    std::string name = p.url.substr(p.url.rfind('/') == std::string::npos ? 0 : p.url.rfind('/') + 1);
    name = name.substr(0, name.find('?'));
    label.clear();
    label_width = 0;
    for (char c : name) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            // A name of 40 characters or more keeps 39 and ends in an ellipsis.
            if (label_width == 39) {
                label += "\xE2\x80\xA6";
                label_width = 40;
                break;
            }
            label_width++;
        }
        label += c;
    }
}

std::string ProgressBar::format_line(uint64_t downloaded, uint64_t total) const {
    std::string out = "Downloading " + label + " ";
    const uint64_t cells = 55 - label_width;
    // A 40-wide label leaves 15 cells, so 50 of 100 bytes gives 15 halves: seven full cells and a
    // half one.
    const uint64_t halves = total ? downloaded * (2 * cells) / total : 0;
    const uint64_t percent = total ? downloaded * 100 / total : 0;
    for (uint64_t k = 0; k < cells; k++) {
        if (2 * k + 1 < halves) out += "\xE2\x94\x80";       // full cell
        else if (2 * k < halves) out += "\xE2\x95\xB4";      // half cell
        else out += " ";
    }
    char pct[32];
    std::snprintf(pct, sizeof(pct), "%4llu%%", static_cast<unsigned long long>(percent));
    return out + pct;
}

void ProgressBar::update(const common_download_progress& p) {
    if (inner) inner->update(p);
    if (p.total == 0 || !common_file_is_tty(stdout)) return;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = lines.find(this);
    if (it == lines.end()) {
        it = lines.emplace(this, line_count++).first;
        std::fputs("\n", stdout);
    }
    // With two bars the first is 2 lines up, the second 1.
    const int up = line_count - it->second;
    std::string line = format_line(p.downloaded, p.total);
    std::fprintf(stdout, "\x1b[%dA\r%s\x1b[K\x1b[%dB\r", up, line.c_str(), up);
    std::fflush(stdout);
    if (p.downloaded == p.total) unregister(this);
}

void ProgressBar::done(const common_download_progress& p, bool ok) {
    if (inner) inner->done(p, ok);
    std::lock_guard<std::mutex> lock(mutex);
    unregister(this);
}

bool ProgressBar::is_cancelled() const {
    return inner && inner->is_cancelled();
}
