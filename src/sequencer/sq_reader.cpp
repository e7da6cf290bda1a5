// SPDX-License-Identifier: MIT
#include "sq_reader.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

// Gives loaders one byte cursor over either a stdio file or a memory block, and adds integer
// decoding, word comparison and bounded error text. A non-null m_fp is tested first and selects
// file mode; otherwise m_mp selects memory mode, and with both null reads yield 0 and eof() is
// true. Both open calls run close() first, so nothing of an earlier source survives.
// cacheWholeFile() moves an open file into m_owned, the one buffer the reader frees itself.
FileAndMemReader::FileAndMemReader()
    : m_fp(NULL), m_mp(NULL), m_mp_size(0), m_mp_tell(0), m_owned(NULL)
{}

FileAndMemReader::~FileAndMemReader()
{
    close();
}

void FileAndMemReader::openFile(const char *path)
{
    close();
    // Stored before the open is tried, so a message about a failed open can still quote the name.
    m_file_name = path ? path : "";
    m_fp = path ? std::fopen(path, "rb") : NULL;
    if(!m_fp)
        return;
    // A directory opens too, but cannot be read and reports any size up to
    // LONG_MAX: treat it as a file that cannot be opened.
    if(std::fgetc(m_fp) == EOF && std::ferror(m_fp))
    {
        std::fclose(m_fp);
        m_fp = NULL;
        return;
    }
    // The probe consumed a byte, or set the end-of-file flag on an empty file; rewind undoes both,
    // so an empty file still counts as open.
    std::rewind(m_fp);
}

void FileAndMemReader::openData(const void *data, size_t size)
{
    close();
    m_mp = static_cast<const unsigned char *>(data);
    m_mp_size = data ? size : 0;
    m_mp_tell = 0;
}

bool FileAndMemReader::cacheWholeFile()
{
    if(!m_fp)
        return false;
    size_t oldPos = tell();
    size_t size = fileSize();
    // malloc(0) may return NULL, which would make an empty file look like a failed allocation.
    unsigned char *buf = static_cast<unsigned char *>(std::malloc(size ? size : 1));
    if(!buf)
        return false;
    seek(0, SEEK_SET);
    if(std::fread(buf, 1, size, m_fp) != size)
    {
        std::free(buf);
        seek((long)oldPos, SEEK_SET);
        return false;
    }
    // Only a complete read gets here, so the earlier exits keep file mode. The cursor restarts at
    // 0, not at oldPos.
    std::fclose(m_fp);
    m_fp = NULL;
    m_owned = buf;
    m_mp = buf;
    m_mp_size = size;
    m_mp_tell = 0;
    return true;
}

size_t FileAndMemReader::read(void *buf, size_t size, size_t count)
{
    if(m_fp)
        return std::fread(buf, size, count, m_fp);
    if(!m_mp || size == 0 || count == 0)
        return 0;
    size_t left = m_mp_tell < m_mp_size ? m_mp_size - m_mp_tell : 0;
    // Whole elements only: with 10 bytes left and size 4, 2 elements are copied and 2 bytes stay
    // unread. Dividing here also keeps count * size from overflowing.
    size_t whole = left / size;
    if(count > whole)
        count = whole;
    size_t bytes = count * size;
    std::memcpy(buf, m_mp + m_mp_tell, bytes);
    m_mp_tell += bytes;
    return count;
}

void FileAndMemReader::seek(long offset, int whence)
{
    if(m_fp)
    {
        std::fseek(m_fp, offset, whence);
        return;
    }
    if(!m_mp)
        return;
    // Work in signed 64 bits so that negative offsets clamp at 0.
    long long base = 0;
    if(whence == SEEK_CUR)
        base = (long long)m_mp_tell;
    else if(whence == SEEK_END)
        base = (long long)m_mp_size;
    // In a 10-byte block, -4 from SEEK_END gives 6, and +5 from position 8 is cut to 10.
    long long p = base + (long long)offset;
    if(p < 0)
        p = 0;
    if((unsigned long long)p > m_mp_size)
        p = (long long)m_mp_size;
    m_mp_tell = (size_t)p;
}

size_t FileAndMemReader::tell()
{
    if(m_fp)
    {
        long p = std::ftell(m_fp);
        return p < 0 ? 0 : (size_t)p;
    }
    return m_mp ? m_mp_tell : 0;
}

size_t FileAndMemReader::fileSize()
{
    if(m_fp)
    {
        long here = std::ftell(m_fp);
        std::fseek(m_fp, 0, SEEK_END);
        long end = std::ftell(m_fp);
        std::fseek(m_fp, here, SEEK_SET);
        return end < 0 ? 0 : (size_t)end;
    }
    return m_mp ? m_mp_size : 0;
}

bool FileAndMemReader::eof()
{
    // feof() turns true only after a read has hit the end; comparing positions reports it right
    // after the last byte, as memory mode does.
    if(m_fp)
        return std::feof(m_fp) != 0 || tell() >= fileSize();
    return !m_mp || m_mp_tell >= m_mp_size;
}

void FileAndMemReader::close()
{
    if(m_fp)
        std::fclose(m_fp);
    // Null unless cacheWholeFile() succeeded, and free(NULL) does nothing, so close() can be
    // repeated. m_mp is not freed, as it may be the caller's block.
    std::free(m_owned);
    m_file_name.clear();
    m_fp = NULL;
    m_mp = NULL;
    m_mp_size = 0;
    m_mp_tell = 0;
    m_owned = NULL;
}

uint64_t readVarLenEx(FileAndMemReader &fr, size_t end, bool &ok)
{
    // The bytes 0x81 0x48 give (1 << 7) | 0x48 = 200.
    uint64_t result = 0;
    ok = false;
    for(;;)
    {
        if(fr.tell() >= end)
            return 2;
        unsigned char byte;
        if(fr.read(&byte, 1, 1) != 1)
            return 2;
        // Saturate rather than wrap: a value this large is never a valid
        // length and must still compare as "too long".
        if(result > (UINT64_MAX >> 7))
            result = UINT64_MAX;
        else
            result = (result << 7) | (uint64_t)(byte & 0x7F);
        if((byte & 0x80) == 0)
            break;
    }
    ok = true;
    return result;
}

bool readUInt32LE_SZ(size_t &out, FileAndMemReader &fr)
{
    unsigned char b[4];
    if(fr.read(b, 1, 4) != 4)
        return false;
    out = (size_t)readLEint(b, 4);
    return true;
}

bool readUInt16LE(size_t &out, FileAndMemReader &fr)
{
    unsigned char b[2];
    if(fr.read(b, 1, 2) != 2)
        return false;
    out = (size_t)readLEint(b, 2);
    return true;
}

uint64_t readBEint(const void *buffer, size_t nbytes)
{
    const unsigned char *p = static_cast<const unsigned char *>(buffer);
    uint64_t r = 0;
    for(size_t i = 0; i < nbytes && i < 8; ++i)
        r = (r << 8) | p[i];
    return r;
}

uint64_t readLEint(const void *buffer, size_t nbytes)
{
    const unsigned char *p = static_cast<const unsigned char *>(buffer);
    uint64_t r = 0;
    // Shifting a 64-bit value by 64 or more is undefined, so extra bytes are ignored.
    if(nbytes > 8)
        nbytes = 8;
    for(size_t i = 0; i < nbytes; ++i)
        r |= (uint64_t)p[i] << (i * 8);
    return r;
}

bool strEqual(const char *text, size_t length, const char *word)
{
    size_t i = 0;
    for(; i < length; ++i)
    {
        char c = text[i];
        if(c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
        // Testing the terminator first stops the loop before it can read past the end of word.
        if(word[i] == '\0' || c != word[i])
            return false;
    }
    return word[i] == '\0';
}

void ErrString::append(const char *text)
{
    if(!text)
        return;
    append(text, std::strlen(text));
}

void ErrString::append(const char *text, size_t length)
{
    size_t room = capacity - size;
    if(length > room)
        length = room;
    if(length)
        std::memcpy(err + size, text, length);
    size += length;
    err[size] = '\0';
}

void ErrString::setFmt(const char *fmt, ...)
{
    clear();
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(err, capacity + 1, fmt, args);
    va_end(args);
    // vsnprintf returns the untruncated length: 1200 is stored as 1000, and an error as an empty
    // text.
    size = n < 0 ? 0 : ((size_t)n > capacity ? (size_t)capacity : (size_t)n);
    err[size] = '\0';
}

void ErrString::appendFmt(const char *fmt, ...)
{
    size_t room = capacity - size;
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(err + size, room + 1, fmt, args);
    va_end(args);
    // vsnprintf answers with the length it would have written; count only
    // what fitted, or the next append would start past the buffer.
    if(n > 0)
        size += (size_t)n > room ? room : (size_t)n;
    err[size] = '\0';
}
