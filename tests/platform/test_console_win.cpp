// Only a Windows console shows characters that a program can read back from its screen.
#include "platform/textout.h"

#include <QString>

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

namespace {

TEST(ConsoleText, ShowsTheCharactersThemselves) {
    // The console the test runs in, or one of its own when it has none.
    const auto openScreen = [] {
        return CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    HANDLE screen = openScreen();
    if (screen == INVALID_HANDLE_VALUE && AllocConsole()) screen = openScreen();
    ASSERT_NE(screen, INVALID_HANDLE_VALUE);
    std::FILE* out = _fdopen(_open_osfhandle(reinterpret_cast<intptr_t>(screen), _O_TEXT), "w");
    ASSERT_NE(out, nullptr);
    // Outside the console's code page (ź, 日) and inside the ANSI one but at another place in
    // the console's (ü).
    const QString texts[] = {QStringLiteral("Sch\u00fcler \u0141\u00f3d\u017a \u65e5\u672c"),
                             QStringLiteral("[INFO] plain ASCII")};
    for (const QString& text : texts) {
        for (const bool utf8 : {false, true}) {
            CONSOLE_SCREEN_BUFFER_INFO before;
            ASSERT_TRUE(GetConsoleScreenBufferInfo(screen, &before));
            if (utf8)
                textout::write_utf8(out, text);
            else
                textout::write_local(out, text);
            std::vector<wchar_t> shown(size_t(text.size()) + 8);
            DWORD read = 0;
            ASSERT_TRUE(ReadConsoleOutputCharacterW(screen, shown.data(), DWORD(text.size()),
                                                    before.dwCursorPosition, &read));
            EXPECT_EQ(QString::fromWCharArray(shown.data(), int(read)), text) << utf8;
            textout::write_local(out, QStringLiteral("\n"));
        }
    }
    std::fclose(out);
}

}  // namespace
