// Start-up pieces: the application style and the controller's type registration.
#include <gtest/gtest.h>

#include <QProxyStyle>
#include <QStyleFactory>
#include <QVariant>

#include "KvmController.h"
#include "menustyle.h"

// Catches Alt alone moving the focus to the menu bar (the key belongs to the
// target), and a style that changes anything else.
TEST(MenuStyle, OnlySuppressesAltKeyNavigation)
{
    MenuStyle style;
    QProxyStyle plain;
    EXPECT_EQ(style.styleHint(QStyle::SH_MenuBar_AltKeyNavigation), 0);
    for (QStyle::StyleHint hint :
         {QStyle::SH_UnderlineShortcut, QStyle::SH_Menu_AllowActiveAndDisabled,
          QStyle::SH_ComboBox_Popup, QStyle::SH_ToolTip_WakeUpDelay}) {
        EXPECT_EQ(style.styleHint(hint), plain.styleHint(hint)) << hint;
    }
}

// Catches a frame callback type that queued connections cannot carry because
// its name was never registered.
TEST(KvmControllerRegistrator, RegistersTheCallbackType)
{
    const int id = QMetaType::type("KvmVideoCallback");
    ASSERT_NE(id, QMetaType::UnknownType);
    EXPECT_EQ(id, qMetaTypeId<KvmVideoCallback>());
    int calls = 0;
    KvmVideoCallback cb = [&](const KvmSamplePtr &, size_t &, size_t &, const KvmSamplePtr *) {
        ++calls;
    };
    const QVariant v = QVariant::fromValue(cb);
    size_t w = 0, h = 0;
    v.value<KvmVideoCallback>()(nullptr, w, h, nullptr);
    EXPECT_EQ(calls, 1);
}
