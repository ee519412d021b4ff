// The options README.md lists for a worker, so that tests hold them to the
// option table the worker's parser uses: the table whose header begins
// "| option |" in the worker's section, and the option words of the usage
// lines that open that section.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace readme_options {

struct row {
    std::string word;          // "--context"
    std::string value_name;    // "N"; empty for a flag
    std::string default_text;  // the second column
};

struct listing {
    bool found = false;                    // the section and its table exist
    std::vector<row> rows;                 // in table order
    std::vector<std::string> usage_words;  // the "--" words of the usage lines, in order
};

inline std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return std::string();
    const size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

inline std::vector<std::string> words_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// The section that starts at the line `heading` ("## The audio worker") and
// ends at the next "## " heading.
inline listing read(const std::string& readme_path, const std::string& heading) {
    listing out;
    std::ifstream file(readme_path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    size_t i = 0;
    while (i < lines.size() && lines[i] != heading) ++i;
    if (i == lines.size()) return out;
    ++i;
    while (i < lines.size() && lines[i].empty()) ++i;
    // The usage block: the indented lines right after the heading.
    for (; i < lines.size() && lines[i].rfind("    ", 0) == 0; ++i) {
        for (std::string w : words_of(lines[i])) {
            while (!w.empty() && (w.front() == '[')) w.erase(0, 1);
            while (!w.empty() && (w.back() == ']')) w.pop_back();
            if (w.rfind("--", 0) == 0) out.usage_words.push_back(w);
        }
    }
    for (; i < lines.size() && lines[i].rfind("## ", 0) != 0; ++i) {
        if (lines[i].rfind("| option |", 0) != 0) continue;
        out.found = true;
        for (i += 2; i < lines.size() && lines[i].rfind("|", 0) == 0; ++i) {
            std::vector<std::string> cells;
            std::string cell;
            for (size_t k = 1; k < lines[i].size(); ++k) {
                if (lines[i][k] == '|') {
                    cells.push_back(trim(cell));
                    cell.clear();
                } else {
                    cell += lines[i][k];
                }
            }
            row r;
            if (cells.size() >= 2) {
                std::string name = cells[0];
                if (name.size() >= 2 && name.front() == '`' && name.back() == '`') name = name.substr(1, name.size() - 2);
                const std::vector<std::string> w = words_of(name);
                if (!w.empty()) r.word = w[0];
                if (w.size() > 1) r.value_name = w[1];
                r.default_text = cells[1];
            }
            out.rows.push_back(r);
        }
        break;
    }
    return out;
}

}  // namespace readme_options
