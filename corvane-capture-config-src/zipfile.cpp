/*
 * Owns one libzip member handle, reads it forward and closes it once; a move empties the source,
 * so two objects never close the same handle. A failed read stores libzip's error pair, and
 * zipErrorString() makes the text for this class and for Zip.
 */
#include "zipfile.h"

#include <cstdio>
#include <utility>

ZipFile::ZipFile(zip_file_t *file, int error, int systemError)
    : m_file(file), m_error(error), m_systemError(systemError)
{}

ZipFile::ZipFile(ZipFile &&other) noexcept
    : m_file(std::exchange(other.m_file, nullptr)), m_error(other.m_error),
      m_systemError(other.m_systemError)
{}

ZipFile &ZipFile::operator=(ZipFile &&other) noexcept
{
    // Moving onto itself must do nothing: close() would otherwise free the handle that is about to
    // be taken over.
    if (this != &other) {
        close();
        m_file = std::exchange(other.m_file, nullptr);
        m_error = other.m_error;
        m_systemError = other.m_systemError;
    }
    return *this;
}

ZipFile::~ZipFile()
{
    close();
}

void ZipFile::close()
{
    if (m_file)
        zip_fclose(m_file);
    m_file = nullptr;
}

int64_t ZipFile::read(void *buffer, uint64_t length)
{
    if (!m_file) {
        m_error = ZIP_ER_INVAL;
        m_systemError = 0;
        return -1;
    }
    const zip_int64_t n = zip_fread(m_file, buffer, length);
    if (n < 0) {
        zip_error_t *err = zip_file_get_error(m_file);
        m_error = zip_error_code_zip(err);
        m_systemError = zip_error_code_system(err);
        return -1;
    }
    return n;
}

QString ZipFile::errorStr() const
{
    return zipErrorString(m_error, m_systemError);
}

QString zipErrorString(int error, int systemError)
{
    zip_error_t err;
    zip_error_init_with_code(&err, error);
    // init_with_code fills the system part only for errors that carry one.
    if (zip_error_system_type(&err) != ZIP_ET_NONE)
        zip_error_set(&err, error, systemError);
    // The message may belong to err and go with zip_error_fini, so it is copied first; beyond 511
    // bytes it is cut.
    char text[512];
    std::snprintf(text, sizeof(text), "%s", zip_error_strerror(&err));
    zip_error_fini(&err);
    return QString::fromUtf8(text);
}
