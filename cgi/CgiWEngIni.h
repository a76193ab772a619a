#pragma once
// TCGIIniFile: the reader of a Windows-CGI data file, the INI-format file in which the web server
// hands over every request variable and form field. It stands alone (no engine needed), so tests
// and the fuzz target reach it directly, and it uses no INI service of the platform: the web
// server's files follow their own line rules.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

class TCGIIniFile {
public:
    // More sections than a data file of a web server ever has; the holder is fixed in size.
    static constexpr std::size_t MaxSections = 51;
    // Longest line kept, in bytes. A longer line is dropped as a whole, so that a cut-off value
    // (a truncated path, say) is never taken for the real one.
    static constexpr std::size_t MaxLineLength = 4096;
    // A key line has its "=" within the first 32 bytes; a longer "key" is prose, not an entry.
    static constexpr std::size_t MaxKeyLength = 31;

    // An empty reader, to be filled with Feed and Finish.
    TCGIIniFile() = default;
    // Reads the file `fileName` in blocks. Throws EFOpenError when it cannot be opened and
    // EInOutError when a read fails.
    explicit TCGIIniFile(const std::string& fileName);

    // Parses the next bytes of the file; a line may run over from one call to the next.
    void Feed(std::string_view bytes);
    // Parses the last line, which no carriage return ended.
    void Finish();

    // The value of `key` in `section` (both matched upper-cased and trimmed), or `defaultValue`.
    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view defaultValue) const;
    // As ReadString, but tells "absent" apart from every value a file can hold.
    std::optional<std::string> Find(std::string_view section, std::string_view key) const;
    // The field names of every section whose name begins with "FORM", in order of appearance,
    // each section's keys in sorted order, upper-cased, without the numbered repeats
    // (NAME_1, NAME_2, ...) of a listed name. The caller owns the list.
    std::vector<std::string> FormFieldNames() const;

    std::size_t SectionCount() const noexcept { return FSectionNames.size(); }
    // Number of keys over all sections: an upper bound for any walk over the entries.
    std::size_t KeyCount() const noexcept;

private:
    // Keys are stored upper-cased; the order puts "_" before every other byte, so that a field's
    // numbered repeats (COLOUR_1, COLOUR_2) follow it directly, ahead of longer names on the
    // same stem (COLOUR1, COLOURS). FormFieldNames depends on that.
    struct KeyOrder {
        bool operator()(const std::string& a, const std::string& b) const noexcept;
    };
    using TKeyList = std::map<std::string, std::string, KeyOrder>;

    void AddByte(char c);
    void EndLine();
    void ParseLine(std::string_view line);
    void OpenSection(std::string_view header);
    void AddValue(std::size_t section, std::string_view key, std::string_view value);
    std::optional<std::size_t> IndexOfSection(std::string_view name) const;

    // Index i of FSections holds the keys of the section named FSectionNames[i].
    std::vector<TKeyList> FSections;
    std::vector<std::string> FSectionNames;
    int FCurrentSection = -1;

    std::string FLine;
    bool FLineTooLong = false;
};

} // namespace zd
