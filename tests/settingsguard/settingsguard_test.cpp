#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPoint>
#include <QRect>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>

#include "settingsguard.h"

namespace {

struct IniCase
{
    const char *what;
    const char *text;
    bool readable;
};

void PrintTo(const IniCase &c, std::ostream *os)
{
    *os << c.what;
}

class IniTest : public testing::TestWithParam<IniCase>
{
};

// Catches a hostile count that gets through to Qt's reader (which reserves
// it and aborts the program), wherever the value sits: quoted, one item of a
// comma list, nested in a list or map, escaped in octal or hex; and a plain
// file refused.
TEST_P(IniTest, HostileCountsAreFound)
{
    const IniCase &c = GetParam();
    EXPECT_EQ(settingsguard::isReadableIni(QByteArray(c.text)), c.readable) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, IniTest,
    testing::Values(
        IniCase{"plain values",
                "[General]\nmainGeometry=@ByteArray(\\x1\\xd9\\xd0\\xcb)\n"
                "[mouse]\nshow_host_cursor=true\n",
                true},
        IniCase{"list of 2^31-1",
                "[General]\nmainState=@Variant(\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)\n", false},
        IniCase{"string list of 2^28",
                "[mouse]\nshow_host_cursor=@Variant(\\0\\0\\0\\v\\x10\\0\\0\\0)\n", false},
        IniCase{"quoted", "[General]\nmainState=\"@Variant(\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)\"\n",
                false},
        IniCase{"second item of a comma list",
                "[General]\nx=a, @Variant(\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)\n", false},
        IniCase{"octal escapes", "[General]\nx=@Variant(\\0\\0\\0\\t\\177\\377\\377\\377)\n",
                false},
        IniCase{"continued on the next line",
                "[General]\nx=@Variant(\\0\\0\\0\\t\\\n\\x7f\\xff\\xff\\xff)\n", false},
        IniCase{
            "list in a list",
            "[General]\nx=@Variant(\\0\\0\\0\\t\\0\\0\\0\\x1\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)\n",
            false},
        IniCase{"map with a huge count", "[General]\nx=@Variant(\\0\\0\\0\\b\\x10\\0\\0\\0)\n",
                false},
        IniCase{"string longer than the value",
                "[General]\nx=@Variant(\\0\\0\\0\\n\\0\\x1\\0\\0)\n", false},
        IniCase{"unknown type", "[General]\nx=@Variant(\\0\\0\\0G\\0\\0\\0\\0)\n", false},
        IniCase{"empty list", "[General]\nx=@Variant(\\0\\0\\0\\t\\0\\0\\0\\0)\n", true},
        IniCase{"commented out", "; x=@Variant(\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)\n", true}));

// What Qt itself writes must pass, or every start would throw the person's
// settings away: catches a walk that misreads a type's stream form.
TEST(SettingsGuard, WhatQtWritesIsReadable)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("written.conf"));
    {
        QSettings s(path, QSettings::IniFormat);
        s.setValue("list", QVariantList{1, QStringLiteral("two,three"), 4.5, QVariantList{true}});
        s.setValue("strings", QStringList{QStringLiteral("a"), QStringLiteral("b\"c")});
        s.setValue("map", QVariantMap{{QStringLiteral("k"), QPoint(1, 2)}});
        s.setValue("hash", QVariantHash{{QStringLiteral("h"), QRect(1, 2, 3, 4)}});
        s.setValue("rect", QRectF(0.5, 1, 2, 3));
        s.setValue("url", QUrl(QStringLiteral("https://example.org/a b")));
        s.setValue("bytes", QByteArray("\x00\xff,;=\"", 6));
        s.setValue("emptyList", QVariantList{});
        s.setValue("nullString", QVariant(QString()));
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.contains("@Variant(")) << text.constData();
    EXPECT_TRUE(settingsguard::isReadableIni(text)) << text.constData();
}

// Catches a bad file left where Qt would read it, a file thrown away instead
// of kept, a second bad file that overwrites the first one kept, and a good
// file moved.
TEST(SettingsGuard, BadFileIsKeptAsideUnderANewName)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("Velmo.conf"));
    const QByteArray bad = "[General]\nmainState=@Variant(\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)\n";
    const auto write = [&](const QByteArray &text) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    };
    const auto read = [](const QString &p) {
        QFile f(p);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };

    write("[General]\nx=1\n");
    EXPECT_TRUE(settingsguard::setAsideIfUnreadable(path).isEmpty());
    EXPECT_TRUE(QFile::exists(path));

    write(bad);
    const QString first = settingsguard::setAsideIfUnreadable(path);
    ASSERT_FALSE(first.isEmpty());
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(read(first), bad);

    write(bad + "#2");
    const QString second = settingsguard::setAsideIfUnreadable(path);
    ASSERT_FALSE(second.isEmpty());
    EXPECT_NE(second, first);
    EXPECT_EQ(read(first), bad);
    EXPECT_EQ(read(second), bad + "#2");
    EXPECT_EQ(QFileInfo(second).dir(), QFileInfo(path).dir());

    EXPECT_TRUE(settingsguard::setAsideIfUnreadable(dir.filePath("absent.conf")).isEmpty());
}

} // namespace
