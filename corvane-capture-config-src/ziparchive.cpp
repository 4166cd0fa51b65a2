/*
 * Holds one read-only libzip archive, from open() until close() or the destructor discards it;
 * lookups and member opens go through that handle. When stat(), isPlainFile() or fopen() gets a
 * failure from libzip, takeArchiveError() copies its error pair into this object, and errorStr()
 * turns the pair into text. Member names go to libzip as UTF-8, the archive path in the local
 * 8-bit encoding.
 */
#include "ziparchive.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

Zip::Zip(const QString &path)
{
    open(path);
}

Zip::~Zip()
{
    close();
}

bool Zip::open(const QString &path)
{
    // A second open keeps the current archive; false with error() at 0 tells this case from a
    // failed open.
    if (m_archive) {
        m_error = 0;
        m_systemError = 0;
        return false;
    }
    int error = 0;
    // zip_open returns only its own code through the argument; the system part is in errno,
    // cleared so that an older failure is not stored.
    errno = 0;
    m_archive = zip_open(path.toLocal8Bit().constData(), ZIP_CHECKCONS, &error);
    m_error = error;
    m_systemError = errno;
    if (m_archive)
        m_fileName = path;
    return m_archive != nullptr;
}

bool Zip::close()
{
    if (!m_archive)
        return false;
    // Opened read-only: there is never anything to write back.
    zip_discard(m_archive);
    m_archive = nullptr;
    m_fileName.clear();
    return true;
}

int64_t Zip::count() const
{
    // The -1 for a closed archive also keeps the loops in stats() and nameCount() from running on
    // a null handle.
    return m_archive ? zip_get_num_entries(m_archive, 0) : -1;
}

QString Zip::errorStr() const
{
    return zipErrorString(m_error, m_systemError);
}

void Zip::takeArchiveError()
{
    if (!m_archive) {
        m_error = ZIP_ER_INVAL;
        m_systemError = 0;
        return;
    }
    zip_error_t *err = zip_get_error(m_archive);
    m_error = zip_error_code_zip(err);
    m_systemError = zip_error_code_system(err);
}

ZipStat Zip::stat(uint64_t index)
{
    zip_stat_t st;
    zip_stat_init(&st);
    if (!m_archive || zip_stat_index(m_archive, index, 0, &st) != 0) {
        takeArchiveError();
        return ZipStat();
    }
    return ZipStat(st);
}

ZipStat Zip::stat(const QString &name)
{
    zip_stat_t st;
    zip_stat_init(&st);
    if (!m_archive || zip_stat(m_archive, name.toUtf8().constData(), 0, &st) != 0) {
        takeArchiveError();
        return ZipStat();
    }
    return ZipStat(st);
}

std::vector<ZipStat> Zip::stats()
{
    std::vector<ZipStat> result;
    const int64_t n = count();
    for (int64_t i = 0; i < n; ++i) {
        ZipStat st = stat(uint64_t(i));
        // One failed entry empties the whole result, so a partial list is never returned; an
        // archive without members gives the same empty list.
        if (!st)
            return {};
        result.push_back(st);
    }
    return result;
}

int Zip::nameCount(const QString &name)
{
    const QByteArray wanted = name.toUtf8();
    int found = 0;
    const int64_t n = count();
    for (int64_t i = 0; i < n; ++i) {
        const char *member = zip_get_name(m_archive, zip_uint64_t(i), 0);
        if (member && wanted == member)
            ++found;
    }
    return found;
}

bool Zip::isPlainFile(uint64_t index)
{
    if (!m_archive)
        return false;
    const char *name = zip_get_name(m_archive, index, 0);
    const std::size_t length = name ? std::strlen(name) : 0;
    // A directory is stored with a trailing slash, so "fw/" is refused whatever its attributes
    // say. A name libzip cannot give is refused too, without storing an error.
    if (length == 0 || name[length - 1] == '/')
        return false;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(m_archive, index, 0, &system, &attributes) != 0) {
        takeArchiveError();
        return false;
    }
    // MS-DOS attributes: bit 4 marks a directory.
    constexpr zip_uint32_t kDosDirectory = 0x10;
    if (attributes & kDosDirectory)
        return false;
    if (system != ZIP_OPSYS_UNIX)
        return true;
    // Unix archivers put the file mode in the upper half; no type bits at
    // all is what some writers store for a plain file.
    const mode_t type = mode_t(attributes >> 16) & S_IFMT;
    // For example, attributes 0xA1FF0000 give type 0xA000, a symbolic link, and are refused;
    // 0x81A40000 gives 0x8000, a regular file.
    return type == 0 || type == S_IFREG;
}

ZipFile Zip::fopen(uint64_t index)
{
    zip_file_t *file = m_archive ? zip_fopen_index(m_archive, index, 0) : nullptr;
    if (!file) {
        takeArchiveError();
        // The error pair travels with the empty ZipFile, so it stays readable there after later
        // calls change this object's own.
        return ZipFile(nullptr, m_error, m_systemError);
    }
    return ZipFile(file);
}

ZipFile Zip::fopen(const QString &name)
{
    zip_file_t *file = m_archive ? zip_fopen(m_archive, name.toUtf8().constData(), 0) : nullptr;
    if (!file) {
        takeArchiveError();
        return ZipFile(nullptr, m_error, m_systemError);
    }
    return ZipFile(file);
}
