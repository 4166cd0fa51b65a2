#include "zipstat.h"

#include <cstring>

ZipStat::ZipStat()
{
    std::memset(&m_stat, 0, sizeof(m_stat));
}

ZipStat::ZipStat(const zip_stat_t &stat) : m_stat(stat)
{
    if ((m_stat.valid & ZIP_STAT_NAME) && m_stat.name)
        m_name = QString::fromUtf8(m_stat.name);
    // The pointer belongs to the archive and may not outlive it.
    m_stat.name = nullptr;
}

bool ZipStat::isValid() const
{
    return m_stat.valid & (ZIP_STAT_NAME | ZIP_STAT_INDEX | ZIP_STAT_SIZE | ZIP_STAT_CRC);
}
