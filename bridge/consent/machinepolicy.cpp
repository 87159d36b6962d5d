#include "machinepolicy.h"

#include <QRegularExpression>

namespace machinepolicy {

const QString kAllowedOriginsKey = QStringLiteral("allowed_origins");

QStringList originsIn(const QVariant& value) {
    // An installer's property holds several origins in one text separated by blanks; a
    // hand-written file separates them with commas, which the settings reader may already
    // have split into a list.
    static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
    QStringList out;
    for (const QString& text : value.toStringList()) {
        for (QString origin : text.split(separators, Qt::SkipEmptyParts)) {
            while (origin.endsWith(QLatin1Char('/'))) origin.chop(1);
            if (!origin.isEmpty() && !out.contains(origin)) out << origin;
        }
    }
    return out;
}

}  // namespace machinepolicy
