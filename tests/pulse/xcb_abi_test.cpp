// The window lookup's own declarations of libxcb's ABI against libxcb's
// headers, where they are installed (they are not needed to build).
#include <gtest/gtest.h>

#include <cstddef>

#include "monitor/x11/xcb_abi.h"

#if __has_include(<xcb/xcb.h>)
#include <xcb/xcb.h>

namespace quorvel::x11 {
namespace {

#define QV_SAME_FIELD(ours, theirs, field)                             \
  EXPECT_EQ(offsetof(ours, field), offsetof(theirs, field)) << #field; \
  EXPECT_EQ(sizeof(ours::field), sizeof(theirs::field)) << #field

TEST(XcbAbi, TheOwnDeclarationsMatchLibxcbsHeaders) {
  EXPECT_EQ(sizeof(quorvel_xcb_cookie_t), sizeof(xcb_get_property_cookie_t));
  EXPECT_EQ(sizeof(quorvel_xcb_cookie_t), sizeof(xcb_intern_atom_cookie_t));
  EXPECT_EQ(sizeof(quorvel_xcb_cookie_t), sizeof(xcb_query_tree_cookie_t));
  QV_SAME_FIELD(quorvel_xcb_screen_t, xcb_screen_t, root);
  EXPECT_EQ(sizeof(quorvel_xcb_screen_iterator_t), sizeof(xcb_screen_iterator_t));
  QV_SAME_FIELD(quorvel_xcb_screen_iterator_t, xcb_screen_iterator_t, data);
  QV_SAME_FIELD(quorvel_xcb_screen_iterator_t, xcb_screen_iterator_t, rem);
  QV_SAME_FIELD(quorvel_xcb_screen_iterator_t, xcb_screen_iterator_t, index);
  EXPECT_EQ(sizeof(quorvel_xcb_intern_atom_reply_t), sizeof(xcb_intern_atom_reply_t));
  QV_SAME_FIELD(quorvel_xcb_intern_atom_reply_t, xcb_intern_atom_reply_t, atom);
  EXPECT_EQ(sizeof(quorvel_xcb_get_property_reply_t), sizeof(xcb_get_property_reply_t));
  QV_SAME_FIELD(quorvel_xcb_get_property_reply_t, xcb_get_property_reply_t, format);
  QV_SAME_FIELD(quorvel_xcb_get_property_reply_t, xcb_get_property_reply_t, type);
  QV_SAME_FIELD(quorvel_xcb_get_property_reply_t, xcb_get_property_reply_t, value_len);
  EXPECT_EQ(kAtomWindow, std::uint32_t{XCB_ATOM_WINDOW});
  EXPECT_EQ(kAtomCardinal, std::uint32_t{XCB_ATOM_CARDINAL});
  EXPECT_EQ(kAtomString, std::uint32_t{XCB_ATOM_STRING});
  EXPECT_EQ(kAtomWmName, std::uint32_t{XCB_ATOM_WM_NAME});
  EXPECT_EQ(kAnyType, std::uint32_t{XCB_GET_PROPERTY_TYPE_ANY});
}

}  // namespace
}  // namespace quorvel::x11
#else
TEST(XcbAbi, TheOwnDeclarationsMatchLibxcbsHeaders) {
  GTEST_SKIP() << "libxcb's headers are not installed";
}
#endif
