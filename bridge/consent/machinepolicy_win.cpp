#include "machinepolicy.h"

#include <QSettings>

namespace {
// Written by the installer (its ALLOWED_ORIGINS property) or by the IT department's own tools;
// users cannot write under HKEY_LOCAL_MACHINE\Software\Policies.
const char* const kPolicyKey = "HKEY_LOCAL_MACHINE\\Software\\Policies\\Nimbrel\\ZorviCam Bridge";
}  // namespace

namespace machinepolicy {

QString location() {
    return QString::fromLatin1(kPolicyKey);
}

QStringList allowedOrigins() {
    // REG_MULTI_SZ reads as a list, REG_SZ as one text; an element may itself hold several
    // origins separated by blanks, as the installer's property does.
    const QSettings policy(QString::fromLatin1(kPolicyKey), QSettings::NativeFormat);
    return originsIn(policy.value(kAllowedOriginsKey));
}

}  // namespace machinepolicy
