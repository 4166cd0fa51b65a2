// Copy of libzip's information record of one archive member.
#pragma once

#include <cstdint>

#include <zip.h>

#include <QString>

class ZipStat
{
public:
    ZipStat();
    explicit ZipStat(const zip_stat_t &stat);

    bool isValid() const;
    explicit operator bool() const { return isValid(); }

    // The name is copied, so it stays readable after the archive closes.
    QString name() const { return m_name; }
    bool isNameValid() const { return m_stat.valid & ZIP_STAT_NAME; }
    uint64_t index() const { return m_stat.index; }
    bool isIndexValid() const { return m_stat.valid & ZIP_STAT_INDEX; }
    uint64_t size() const { return m_stat.size; }
    bool isSizeValid() const { return m_stat.valid & ZIP_STAT_SIZE; }
    uint32_t crc() const { return m_stat.crc; }
    bool isCrcValid() const { return m_stat.valid & ZIP_STAT_CRC; }
    const zip_stat_t &raw() const { return m_stat; }

private:
    zip_stat_t m_stat;
    QString m_name;
};
