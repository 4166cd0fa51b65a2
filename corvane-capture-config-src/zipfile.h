// One open archive member, read sequentially. Move-only; closes on destruction.
#pragma once

#include <cstdint>

#include <zip.h>

#include <QString>

class ZipFile
{
public:
    ZipFile() = default;
    explicit ZipFile(zip_file_t *file, int error = 0, int systemError = 0);
    ZipFile(ZipFile &&other) noexcept;
    ZipFile &operator=(ZipFile &&other) noexcept;
    ZipFile(const ZipFile &) = delete;
    ZipFile &operator=(const ZipFile &) = delete;
    ~ZipFile();

    // Bytes read (0 at the end), or -1 with the member's error stored.
    int64_t read(void *buffer, uint64_t length);
    bool isValid() const { return m_file != nullptr; }
    explicit operator bool() const { return isValid(); }
    int error() const { return m_error; }
    int systemError() const { return m_systemError; }
    QString errorStr() const;

private:
    void close();

    zip_file_t *m_file = nullptr;
    int m_error = 0;
    int m_systemError = 0;
};

// libzip's text for an error pair, at most 512 bytes.
QString zipErrorString(int error, int systemError);
