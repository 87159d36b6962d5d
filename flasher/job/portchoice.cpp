#include "flasher/job/portchoice.h"

#include <QRegularExpression>

#include <algorithm>

bool port_matches(const PortInfo& port, const QString& pattern) {
    const QRegularExpression re(pattern, QRegularExpression::CaseInsensitiveOption);
    return re.match(port.device).hasMatch() || re.match(port.description).hasMatch() ||
           re.match(port.hwid).hasMatch();
}

bool port_name_less(const QString& a, const QString& b) {
    using Index = decltype(a.size());  // int in Qt 5, qsizetype in Qt 6
    Index i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            Index ie = i, je = j;
            while (ie < a.size() && a[ie].isDigit()) ++ie;
            while (je < b.size() && b[je].isDigit()) ++je;
            // Compare the runs as numbers without converting (they may be long): skip leading
            // zeros, then the longer run is larger, then digit by digit.
            Index is = i, js = j;
            while (is < ie - 1 && a[is] == QLatin1Char('0')) ++is;
            while (js < je - 1 && b[js] == QLatin1Char('0')) ++js;
            if (ie - is != je - js) return ie - is < je - js;
            for (; is < ie; ++is, ++js)
                if (a[is] != b[js]) return a[is] < b[js];
            // Equal values: fewer leading zeros first, so the order stays strict and total.
            if (ie - i != je - j) return ie - i < je - j;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

std::optional<QString> choose_default_port(const QList<PortInfo>& ports, PortSearch search) {
    if (search == PortSearch::VendorPattern) {
        for (const PortInfo& p : ports)
            if (port_matches(p, VID_LIST_FOR_AUTO_LOOKUP)) return p.device;
        return std::nullopt;
    }
    QStringList names;
    for (const PortInfo& p : ports)
        if (port_matches(p, QStringLiteral("0403"))) names << p.device;
    if (names.isEmpty()) return std::nullopt;
    std::sort(names.begin(), names.end(), port_name_less);
    // A goE's FTDI chip shows two ports; the K210's UART is the second one.
    if (search == PortSearch::FtdiSecond && names.size() > 1) return names[1];
    return names[0];
}
