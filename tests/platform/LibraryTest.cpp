/*
 * Checks TLibrary against the C library: loading by file name, binding exported symbols, the
 * wording of the load error, and that a moved-from library binds nothing.
 */
#include "platform/Library.h"

#include "platform/SysUtils.h"

#include <cstring>
#include <gtest/gtest.h>

namespace zd {
namespace {

TEST(Library, BindsExportedSymbolsByName) {
    const TLibrary libc = TLibrary::Load("libc.so.6");
    ASSERT_TRUE(libc.IsLoaded());
    using StrlenFunction = std::size_t (*)(const char*);
    // Symbol returns an untyped address, so the caller casts it to the function's exact signature
    // before calling it.
    const auto strlenFunction = reinterpret_cast<StrlenFunction>(libc.Symbol("strlen"));
    ASSERT_NE(strlenFunction, nullptr);
    EXPECT_EQ(strlenFunction("four"), 4u);
    // An unknown symbol yields null rather than throwing.
    EXPECT_EQ(libc.Symbol("zd_no_such_symbol"), nullptr);
}

TEST(Library, MissingLibraryNamesItselfInTheError) {
    try {
        TLibrary::Load("libzd-no-such-library.so.9");
        FAIL() << "loaded a library that does not exist";
    } catch (const Exception& error) {
        // Only the prefix is checked, because the text after ": " comes from the system loader.
        EXPECT_NE(error.Message().find("Cannot load library libzd-no-such-library.so.9: "),
                  std::string::npos)
            << error.Message();
    }
}

TEST(Library, EmptyAndMovedFromLibrariesBindNothing) {
    TLibrary moved = TLibrary::Load("libc.so.6");
    const TLibrary owner = std::move(moved);
    // The move leaves the source unloaded, so only the new owner still resolves symbols.
    EXPECT_FALSE(moved.IsLoaded());
    EXPECT_EQ(moved.Symbol("strlen"), nullptr);
    EXPECT_NE(owner.Symbol("strlen"), nullptr);
}

} // namespace
} // namespace zd
