// A firmware package opened read-only. Not shared between threads: the update
// worker opens its own for each update. (The file is named ziparchive so
// that it never hides libzip's own <zip.h>.)
#pragma once

#include <cstdint>
#include <vector>

#include <zip.h>

#include <QString>

#include "zipfile.h"
#include "zipstat.h"

class Zip
{
public:
    Zip() = default;
    explicit Zip(const QString &path);
    Zip(const Zip &) = delete;
    Zip &operator=(const Zip &) = delete;
    ~Zip();

    // False without reopening when already open. The archive is opened with
    // libzip's consistency checks: a package is hostile input, and an archive
    // whose directory and member headers disagree reads differently in other
    // zip readers.
    bool open(const QString &path);
    bool close();
    bool isOpened() const { return m_archive != nullptr; }
    explicit operator bool() const { return isOpened(); }

    QString fileName() const { return m_fileName; }
    int64_t count() const;
    int error() const { return m_error; }
    int systemError() const { return m_systemError; }
    QString errorStr() const;

    ZipStat stat(uint64_t index);
    ZipStat stat(const QString &name);
    std::vector<ZipStat> stats();
    // How many members carry exactly this name; libzip finds only the first.
    int nameCount(const QString &name);
    // False for a symbolic link, a directory or any other non-file member, as
    // far as the member's external attributes say.
    bool isPlainFile(uint64_t index);
    ZipFile fopen(uint64_t index);
    ZipFile fopen(const QString &name);

private:
    void takeArchiveError();

    zip_t *m_archive = nullptr;
    int m_error = 0;
    int m_systemError = 0;
    QString m_fileName;
};
