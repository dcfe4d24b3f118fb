/*
 * Checks that a notification body has its markup characters escaped when the flag is true and
 * comes back unchanged when it is false.
 */
#include "shell/notify_text.hpp"

#include <gtest/gtest.h>

namespace qv::shell {
namespace {

TEST(NotifyText, BodyIsEscapedOnlyForServersThatReadMarkup) {
    const std::string name = "Подключено · <b>DE</b> & \"Frankfurt\" 'fast'";
    EXPECT_EQ(notification_body(name, true),
              "Подключено · &lt;b&gt;DE&lt;/b&gt; &amp; &quot;Frankfurt&quot; &apos;fast&apos;");
    EXPECT_EQ(notification_body(name, false), name);
    // An ampersand that already begins an entity is escaped again: &amp; becomes &amp;amp;.
    EXPECT_EQ(notification_body("<a href=\"x\">&amp;</a>", true),
              "&lt;a href=&quot;x&quot;&gt;&amp;amp;&lt;/a&gt;");
    EXPECT_EQ(notification_body("", true), "");
}

}  // namespace
}  // namespace qv::shell
