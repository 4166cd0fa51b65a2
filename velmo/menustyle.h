// The application-wide style: the platform's default, except that Alt alone
// never moves the focus to the menu bar (Alt belongs to the target).
#pragma once

#include <QProxyStyle>

class MenuStyle : public QProxyStyle
{
    Q_OBJECT
public:
    int styleHint(StyleHint hint, const QStyleOption *option = nullptr,
                  const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;
};
