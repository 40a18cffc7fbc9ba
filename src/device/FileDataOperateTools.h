#pragma once
// File utilities that work in the application folder, "KALDE_APP" inside the user's documents
// directory (XDG_DOCUMENTS_DIR, else ~/Documents).
//
// An operation with two text arguments (file, name) works on the application folder plus the
// file argument when that is not empty, else plus the name. Those arguments, and the name of
// the one-argument operations, must be relative paths that stay inside their folder: every
// "/"-separated component a plain name (not empty, "." or ".."), no NUL. Any other argument is
// refused: the operation reports failure (false, nullopt or the empty text) and touches nothing.
// Stateless; safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mc {

class FileDataOperateTools {
public:
    static constexpr const char* kAppFolder = "KALDE_APP";

    static std::string dirDoc();    // the documents directory
    static std::string dirLib();    // $XDG_DATA_HOME, else ~/.local/share
    static std::string dirCache();  // $XDG_CACHE_HOME, else ~/.cache
    static std::string dirTmp();    // $TMPDIR, else /tmp
    static std::string dirApp();    // the application's resource directory

    // Creates the application folder and its missing parents; true also when it exists.
    static bool createDir();
    // The application folder, made first when it does not exist.
    static std::string getBasePath();

    // An empty file at the path (an existing file is emptied).
    static bool createFile(std::string_view file, std::string_view withName);
    // The text to the path atomically (a temporary file renamed over it).
    static bool writeFile(std::string_view file, std::string_view withName, std::string_view withContent);
    // Appends the bytes to the existing file at the path. True only when the file existed and
    // every byte was written; a missing file is not created.
    static bool writeDataFile(std::string_view file, std::string_view withName, const std::vector<uint8_t>& withContent);
    // The file's text; nullopt when it cannot be read or is not UTF-8.
    static std::optional<std::string> readFile(std::string_view file, std::string_view withName);
    // The text of a file beside the executable.
    static std::optional<std::string> readAppFile(std::string_view name);
    // Removes the file or folder at the path; false when there was nothing to remove.
    static bool deleteFile(std::string_view file, std::string_view withName);
    // Whether anything exists at the path (execute permission is not looked at).
    static bool isExecutableFile(std::string_view file, std::string_view withName);
    // The resource directory, "/" and the name; the file's existence is not tested.
    static std::string getHTMLFileLocalUrl(std::string_view name);
    // The text of the resource <name>.txt; the empty text when missing or unreadable.
    static std::string readFileFromTxt(std::string_view name);
    // The bytes to the application folder plus the name, atomically.
    static bool writeFileWithName(std::string_view name, const std::vector<uint8_t>& withContent);
    static std::optional<std::vector<uint8_t>> readDataFileWithName(std::string_view name);
    static bool isExecutableFileWithName(std::string_view name);

    // Whether a name argument stays inside its folder (the rule above).
    static bool isContainedName(std::string_view name);
};

}  // namespace mc
