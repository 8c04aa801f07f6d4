// The operating-system seam: every file, console, process and dialog service the core needs.
// One implementation per OS (platform/*_posix.cpp, platform/*_win32.cpp), chosen by CMake.
// Texts cross this interface as UTF-8; failures come back as ready-made texts of the form
// "<operation> <path as given>: <system message>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veldmark {

// Which file a handle is open on: the volume (device) and the file's number on it.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t file = 0;
  bool operator==(const FileIdentity& o) const { return volume == o.volume && file == o.file; }
};

// Memory that a file's reader may hold, where something else decides how much: a file read
// ahead of its turn draws from the run's shared allowance.
class MemoryAllowance {
 public:
  virtual ~MemoryAllowance() = default;
  // Called before `bytes` more are allocated; they count until the file's read is settled.
  // May wait until they are free. False: the read is being given up, and its outcome will be
  // thrown away; the reader allocates nothing more and stops.
  virtual bool take(uint64_t bytes) = 0;
};

// A file opened for reading. Reads are positioned, so no read position is shared with anyone.
class InputFile {
 public:
  virtual ~InputFile() = default;

  // Reads up to n bytes starting at `offset` into buf, retrying short reads. Returns the count
  // read, which is below n only when the end of the file was reached, or -1 with *err set to
  // "read <path>: <message>" (or "seek <path>: <message>" where positioning failed).
  int64_t readAt(uint64_t offset, void* buf, size_t n, std::string* err) {
    // What the compiler knows of buf's size here, in the caller (SIZE_MAX where it knows
    // nothing): the virtual call below would lose it, and the C library's checked reads need
    // it to stop a count that overruns the buffer.
    return readInto(offset, buf, n, __builtin_dynamic_object_size(buf, 0), err);
  }

  // The file's size in bytes. False when the object is no regular file or its size cannot be
  // had; callers then rely on reads alone.
  virtual bool size(uint64_t* out) = 0;

  // Asked by a reader before it allocates `bytes` for this file (a read buffer, a list, a
  // value's text). False: the reader allocates nothing and gives the read up. Always true
  // unless the file draws from an allowance, which may make the caller wait.
  bool setAside(uint64_t bytes) { return !allowance_ || allowance_->take(bytes); }
  void drawFrom(MemoryAllowance* allowance) { allowance_ = allowance; }

 private:
  // readAt's work, for a buf of at least `capacity` bytes.
  virtual int64_t readInto(uint64_t offset, void* buf, size_t n, size_t capacity,
                           std::string* err) = 0;

  MemoryAllowance* allowance_ = nullptr;
};

// Opens `path` for reading, sharing it with other readers and writers. A directory opens too;
// its first read fails. Returns nullptr with *err = "open <path>: <message>" on failure.
std::unique_ptr<InputFile> openInputFile(const std::string& path, std::string* err);

// True when the status of `path` can be read, following links.
bool pathExists(const std::string& path);

// What a look at `path` ahead of its turn, from a thread other than the one that writes the
// report, found. Only a regular file on an ordinary file system reads the same whoever opens
// it and whenever, and opening it changes nothing; the look itself opens nothing else.
enum class AheadLook {
  Regular,    // a regular file; *id is its identity, and *file is open on it where asked for
  AtItsTurn,  // anything else (a FIFO, a device, a socket, a folder, a missing path, a look
              // that failed or ran short of descriptors or memory): read it at its turn
  Alone,      // a path that shows the process itself (its open files, its threads): read it
              // at its turn with no other thread running and no other file open
};

// False where paths cannot be looked at that way; then nothing may be read ahead.
bool canLookAhead();

// Looks at `path` as AheadLook says, following links; with `file` given, opens a regular file
// for reading, the very file that was looked at.
AheadLook lookAhead(const std::string& path, FileIdentity* id,
                    std::unique_ptr<InputFile>* file = nullptr);

// Threads started from now on get stacks of `bytes` where the system lets a program choose.
// The workers that read ahead need little stack, and where hundreds start at once, as on
// storage far away, a smaller stack makes each start cheaper.
void setThreadStackSize(size_t bytes);

// How many input files this process may hold open at once on top of what it holds now, at
// most `wanted`; at least 1. It is 1 where a limit on the process's address space or data is
// set: every further thread's stack and allocator arena would take memory that one file at a
// time never needs.
int inputFileBudget(int wanted);

// The value of the environment variable `name`, as UTF-8; false when it is not set.
bool environmentVariable(const std::string& name, std::string* value);

// The last element of `path` under this OS's rules, for progress lines.
std::string lastPathElement(const std::string& path);

// The directory that holds the report (on Windows a fixed one; elsewhere $TMPDIR when it is an
// absolute path, without trailing slashes, else /tmp), and the report's full path in it.
std::string reportDirectory();
std::string joinPath(const std::string& dir, const std::string& name);

// Creates `dir` and its missing parents; failures are ignored on purpose (creating the report
// reports them instead).
void createDirectories(const std::string& dir);

// The report file, open for writing.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  // Writes all n bytes. False with *err = "write <path>: <message>" when the system refuses,
  // or takes no byte of a write without saying why.
  virtual bool write(const void* data, size_t n, std::string* err) = 0;
  // The file's identity, equal for every handle on the same file whatever name it was opened
  // by. False when the system cannot tell; callers then must assume it may be any file.
  virtual bool identity(FileIdentity* out) {
    (void)out;
    return false;
  }
};

// Creates the report at `path` or opens an existing one, waits until no other run holds it,
// then empties it in place, keeping its attributes. The file stays shared with other readers
// and writers (this run's own reads of it included), but no other run gets it until it is
// closed; where the file system keeps no locks, the report is emptied and written without
// that hold. `beforeWaiting`, where given, is called once just before the wait when another
// run holds the report, and never when none does. A link at `path` (a symbolic link, a
// junction) is refused, never followed, and so, where files have owners, is a report that
// belongs to another user. nullptr with *err = "open <path>: <message>", where the message is
// "is a directory" when `path` names a directory.
std::unique_ptr<OutputFile> createReportFile(const std::string& path, std::string* err,
                                             const std::function<void()>& beforeWaiting = {});

// Console output: the UTF-8 bytes go out unchanged to a pipe or file, as characters to a
// console window. A closed or absent stream loses the text and nothing else.
enum class ConsoleStream { Out, Err };
void writeConsole(ConsoleStream stream, const std::string& text);

// The identity of the file behind a console stream, as OutputFile::identity gives it for the
// same file opened by name. False when the stream is no regular file (absent, a console
// window, a pipe, a device) or the system cannot tell.
bool consoleIdentity(ConsoleStream stream, FileIdentity* out);

// Prepares the process (for example keeps the standard descriptors from being reused) and
// returns the command-line arguments after the program's name, as UTF-8. Where the system
// keeps the command line in another form (UTF-16 on Windows), the arguments come from there
// and `argv` is not used.
std::vector<std::string> startProcess(int argc, char** argv);

// The native file-open dialog for image files.
enum class DialogOutcome { Chosen, Cancelled, Failed };
// Chosen: *chosen holds full paths in the dialog's order. Failed: *err holds the reason.
DialogOutcome showImageDialog(std::vector<std::string>* chosen, std::string* err);

}  // namespace veldmark
