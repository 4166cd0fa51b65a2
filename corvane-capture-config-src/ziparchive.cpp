#include "ziparchive.h"

#include <cerrno>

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
    if (m_archive) {
        m_error = 0;
        m_systemError = 0;
        return false;
    }
    int error = 0;
    errno = 0;
    m_archive = zip_open(path.toLocal8Bit().constData(), 0, &error);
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
        if (!st)
            return {};
        result.push_back(st);
    }
    return result;
}

ZipFile Zip::fopen(uint64_t index)
{
    zip_file_t *file = m_archive ? zip_fopen_index(m_archive, index, 0) : nullptr;
    if (!file) {
        takeArchiveError();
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
