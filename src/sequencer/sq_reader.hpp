// SPDX-License-Identifier: MIT
// Byte input of every music and bank file: one reader over a file or a memory
// block, the number readers the formats share, and a fixed-size error text.
#ifndef KORVEL_SQ_READER_HPP
#define KORVEL_SQ_READER_HPP

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

class FileAndMemReader
{
public:
    std::string m_file_name;
    std::FILE *m_fp;
    const unsigned char *m_mp;
    size_t m_mp_size;
    size_t m_mp_tell;
    unsigned char *m_owned;

    FileAndMemReader();
    ~FileAndMemReader();

    // Opens the file "rb"; the path is kept for error texts.
    void openFile(const char *path);
    // Reads from a block the caller keeps alive.
    void openData(const void *data, size_t size);
    // Reads the whole open file into an owned buffer and switches to memory
    // mode; stays in file mode (at its old position) when that fails.
    bool cacheWholeFile();

    bool isValid() const { return m_fp != NULL || m_mp != NULL; }
    const std::string &fileName() const { return m_file_name; }

    size_t read(void *buf, size_t size, size_t count);
    void seek(long offset, int whence);
    size_t tell();
    size_t fileSize();
    // True at or past the end of the data.
    bool eof();
    void close();

private:
    FileAndMemReader(const FileAndMemReader &);
    FileAndMemReader &operator=(const FileAndMemReader &);
};

// MIDI variable-length number: 7 bits per byte, most significant first, as
// many bytes as have bit 7 set. Saturates at UINT64_MAX instead of wrapping.
// ok = false (and 2 returned) when the data ends before the last byte or the
// position reaches `end`.
uint64_t readVarLenEx(FileAndMemReader &fr, size_t end, bool &ok);
// Little-endian numbers; false (out unchanged) when fewer bytes are left.
bool readUInt32LE_SZ(size_t &out, FileAndMemReader &fr);
bool readUInt16LE(size_t &out, FileAndMemReader &fr);
// Big-endian number of up to 8 bytes from a buffer.
uint64_t readBEint(const void *buffer, size_t nbytes);
// Little-endian number of up to 8 bytes from a buffer.
uint64_t readLEint(const void *buffer, size_t nbytes);
// Case-folded comparison of `length` characters of text with a lower-case word.
bool strEqual(const char *text, size_t length, const char *word);

// Fixed-capacity text (1000 characters + terminator). Every operation keeps
// it terminated and cuts silently at the capacity.
class ErrString
{
public:
    enum { capacity = 1000 };
    char err[capacity + 1];
    size_t size;

    ErrString() : size(0) { err[0] = '\0'; }

    void clear() { size = 0; err[0] = '\0'; }
    void set(const char *text) { clear(); append(text); }
    void append(const char *text);
    void append(const char *text, size_t length);
    void setFmt(const char *fmt, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    void appendFmt(const char *fmt, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    const char *c_str() const { return err; }
    bool empty() const { return size == 0; }
};

#endif // KORVEL_SQ_READER_HPP
