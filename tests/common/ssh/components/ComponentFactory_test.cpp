/*
 * Checks how the algorithm registry adds, orders, filters, lists and creates ciphers, using fakes
 * whose name, level and priority each test picks. The registry keeps two things apart: the
 * registered factories, and the current ordered list of names. Narrowing or reordering touches
 * just the list, so a name missing from it can still be created and can return later. The last
 * case covers the real pass-through cipher.
 */
#include <gtest/gtest.h>

#include "common/ssh/components/AbstractSshCipher.h"
#include "common/ssh/components/ComponentFactory.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/NoneCipher.h"

namespace quorlin::common {
namespace {

// A cipher of configurable name, level and priority.
class FakeCipher : public AbstractSshCipher {
public:
    FakeCipher(std::string name, SecurityLevel level, int priority) : AbstractSshCipher(std::move(name), level, priority) {}
    int getBlockSize() const override { return 8; }
    int getKeyLength() const override { return 8; }
    void init(int, std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {}
    void transform(std::span<const std::uint8_t>, std::size_t, std::span<std::uint8_t>, std::size_t, int) override {}
};

class FakeFactory : public SshCipherFactory {
public:
    FakeFactory(std::string name, SecurityLevel level, int priority, bool enabled = true, bool failing = false)
        : name_(std::move(name)), level_(level), priority_(priority), enabled_(enabled), failing_(failing) {}
    std::unique_ptr<SshCipher> create() override {
        // Counted before the throw, so a failed attempt counts too.
        ++created;
        if (failing_) throw IOException("Algorithm not supported:X/Y/Z");
        return std::make_unique<FakeCipher>(name_, level_, priority_);
    }
    std::vector<std::string> getKeys() const override { return {name_}; }
    bool isEnabledByDefault() const override { return enabled_; }
    int created = 0;

private:
    std::string name_;
    SecurityLevel level_;
    int priority_;
    bool enabled_;
    bool failing_;
};

// The braces select the iterator-range constructor of vector, which turns each C string into a
// std::string.
std::vector<std::string> v(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

TEST(SecurityLevelTest, ValuesInStrengthOrder) {
    auto values = SecurityLevels::values();
    EXPECT_EQ(values[0], SecurityLevel::NONE);
    EXPECT_EQ(values[3], SecurityLevel::PARANOID);
    // The first level is measured against the second as a minimum, and an equal level is enough.
    EXPECT_FALSE(SecurityLevels::atLeast(SecurityLevel::NONE, SecurityLevel::WEAK));
    EXPECT_TRUE(SecurityLevels::atLeast(SecurityLevel::WEAK, SecurityLevel::WEAK));
    EXPECT_TRUE(SecurityLevels::atLeast(SecurityLevel::PARANOID, SecurityLevel::STRONG));
}

TEST(ComponentFactoryTest, AddKeepsPlaceAndReplacesFactory) {
    ComponentFactory<SshCipher> f;
    f.add(std::make_shared<FakeFactory>("a", SecurityLevel::WEAK, 1));
    f.add(std::make_shared<FakeFactory>("b", SecurityLevel::WEAK, 2));
    // Adding "a" again swaps the factory where it stands: the order stays a, b, but the instance
    // now has priority 7 instead of 1.
    f.add(std::make_shared<FakeFactory>("a", SecurityLevel::STRONG, 7));
    EXPECT_EQ(f.toArray(), v({"a", "b"}));
    EXPECT_EQ(f.getInstance("a")->getPriority(), 7);
}

TEST(ComponentFactoryTest, GetInstanceErrors) {
    ComponentFactory<SshCipher> f;
    auto failing = std::make_shared<FakeFactory>("bad", SecurityLevel::WEAK, 1, true, true);
    f.add(failing);
    try {
        f.getInstance("nope");
        FAIL();
    } catch (const SshException& e) {
        EXPECT_EQ(*e.getMessage(), "nope is not supported");
        EXPECT_EQ(e.getReason(), 7);
        EXPECT_FALSE(e.getCause());
    }
    // Neither adding a factory nor asking for another name may call create, so a broken algorithm
    // causes no error until it is requested itself.
    EXPECT_EQ(failing->created, 0);
    try {
        f.getInstance("bad");
        FAIL();
    } catch (const SshException& e) {
        // The factory's IOException is wrapped: its text becomes the message and the exception is
        // kept as the cause. The reason code tells this case from an unknown name.
        EXPECT_EQ(*e.getMessage(), "Algorithm not supported:X/Y/Z");
        EXPECT_EQ(e.getReason(), 5);
        EXPECT_TRUE(e.getCause());
    }
}

TEST(ComponentFactoryTest, ConfigureSecurityLevelFiltersSortsAndRestores) {
    ComponentFactory<SshCipher> f;
    f.add(std::make_shared<FakeFactory>("low", SecurityLevel::NONE, 100));
    f.add(std::make_shared<FakeFactory>("x1", SecurityLevel::WEAK, 1));
    f.add(std::make_shared<FakeFactory>("x2", SecurityLevel::STRONG, 5));
    f.add(std::make_shared<FakeFactory>("x3", SecurityLevel::WEAK, 1));
    f.removeAllBut("x1");
    EXPECT_EQ(f.toArray(), v({"x1"}));
    // The list is rebuilt from the registered factories, not from the single name left above. x2
    // leads with priority 5, x1 and x3 tie at 1, and low stays out despite its 100 because NONE is
    // below WEAK.
    f.configureSecurityLevel(SecurityLevel::WEAK);
    EXPECT_EQ(f.toArray(), v({"x2", "x1", "x3"}));  // equal priorities keep registration order
    EXPECT_TRUE(f.contains("low"));
    // No factory here reaches PARANOID, and that is an error, not an empty list.
    EXPECT_THROW(f.configureSecurityLevel(SecurityLevel::PARANOID), SshException);
}

TEST(ComponentFactoryTest, OrderRemoveAllButAndLists) {
    ComponentFactory<SshCipher> f;
    for (const char* n : {"aes128-ctr", "aes192-ctr", "aes256-ctr", "none"})
        f.add(std::make_shared<FakeFactory>(n, SecurityLevel::WEAK, 1));
    f.removeAllBut("aes256-ctr,aes128-ctr, none");  // " none" (leading blank) matches nothing
    // The names left keep their registered order, not the order of the argument.
    EXPECT_EQ(f.toArray(), v({"aes128-ctr", "aes256-ctr"}));
    EXPECT_NE(f.getInstance("aes192-ctr"), nullptr);

    // The list is taken as given: the unknown x is skipped, the repeated name stays twice, and the
    // first usable name is returned.
    EXPECT_EQ(f.order(v({"x", "aes128-ctr", "aes128-ctr"})), "aes128-ctr");
    EXPECT_EQ(f.toArray(), v({"aes128-ctr", "aes128-ctr"}));
    EXPECT_THROW(f.order(v({"x", "y"})), SshException);
    // The failed call must leave the earlier list as it was.
    EXPECT_EQ(f.toArray(), v({"aes128-ctr", "aes128-ctr"}));

    // Names dropped by removeAllBut come back here, because order looks them up among the
    // registered factories.
    f.order(v({"aes128-ctr", "aes192-ctr", "aes256-ctr", "none"}));
    EXPECT_EQ(f.list("aes256-ctr"), "aes256-ctr,aes128-ctr,aes192-ctr,none");
    EXPECT_EQ(f.list("unknown"), "aes128-ctr,aes192-ctr,aes256-ctr,none");
    // aes192-ctr is both preferred and excluded. The preferred name still leads, and the exclusion
    // applies to the names after it.
    EXPECT_EQ(f.createDelimitedList("aes192-ctr", v({"aes192-ctr", "none"})), "aes192-ctr,aes128-ctr,aes256-ctr");
    EXPECT_EQ(f.list(std::nullopt), "aes128-ctr,aes192-ctr,aes256-ctr,none");
    EXPECT_EQ(ComponentFactory<SshCipher>().list(std::nullopt), "");
}

TEST(ComponentFactoryTest, CloneIsIndependent) {
    ComponentFactory<SshCipher> f;
    f.add(std::make_shared<FakeFactory>("a", SecurityLevel::WEAK, 1));
    auto copy = f.clone();
    copy.add(std::make_shared<FakeFactory>("b", SecurityLevel::WEAK, 1));
    copy.remove("a");
    EXPECT_EQ(f.toArray(), v({"a"}));
    EXPECT_FALSE(f.contains("b"));
    EXPECT_EQ(copy.toArray(), v({"b"}));
}

TEST(NoneAlgorithmsTest, PassThrough) {
    NoneCipher c;
    EXPECT_EQ(c.getBlockSize(), 8);
    EXPECT_EQ(c.getKeyLength(), 8);
    EXPECT_EQ(c.getMacLength(), 0);
    EXPECT_FALSE(c.isMAC());
    std::vector<std::uint8_t> buf{1, 2, 3, 4, 5, 6, 7, 8};
    auto before = buf;
    // One buffer serves as IV, key and data, which is harmless because this cipher leaves the data
    // unchanged.
    c.init(0, buf, buf);
    c.transformInPlace(buf);
    EXPECT_EQ(buf, before);
}

}  // namespace
}  // namespace quorlin::common
