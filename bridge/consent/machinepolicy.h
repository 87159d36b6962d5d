#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

// What the machine's administrator set for every user of the bridge: the web origins that may
// use the board without a question. The user's own settings add to these and cannot take any
// away. Each platform keeps them its own way and has its own file: the system-wide settings
// files of XDG (machinepolicy_xdg.cpp), a policy key of the registry (machinepolicy_win.cpp).
namespace machinepolicy {

// The settings key (a file's key, a registry value) that lists the allowed origins.
extern const QString kAllowedOriginsKey;

// The origins allowed for everyone on this machine, trimmed, without a trailing "/", each once.
QStringList allowedOrigins();

// Where the policy lives, for messages: a file path or a registry key.
QString location();

// The origins in a stored value: a list of texts or one text, each text holding one origin or
// several separated by blanks, commas or line ends.
QStringList originsIn(const QVariant& value);

}  // namespace machinepolicy
