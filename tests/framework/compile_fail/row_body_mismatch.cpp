// Rows that do not fit their bodies must not compile. Built once per case by
// check_compile_fail.cmake, with ROW_CASE naming the case; case 0 fits and must compile.
#include "vl/fw/command.hpp"

namespace probe {

struct State {};

vl::fw::Answer fits(vl::fw::CallerWindow, State&, std::string owner_id, const std::optional<std::uint64_t>& limit) {
  (void)owner_id;
  (void)limit;
  return vl::fw::answer_value("null");
}
vl::fw::Answer text_as_view(vl::fw::CallerWindow, State&, std::string_view owner_id,
                            const std::optional<std::uint64_t>&) {
  (void)owner_id;
  return vl::fw::answer_value("null");
}
vl::fw::Answer asks_for_more(vl::fw::CallerWindow, State&, std::string, std::optional<std::uint64_t>,
                             std::string extra) {
  (void)extra;
  return vl::fw::answer_value("null");
}
vl::fw::Answer text_as_mutable_reference(vl::fw::CallerWindow, State&, std::string& owner_id,
                                         std::optional<std::uint64_t>) {
  (void)owner_id;
  return vl::fw::answer_value("null");
}
vl::fw::Answer state_by_value(vl::fw::CallerWindow, State, std::string, std::optional<std::uint64_t>) {
  return vl::fw::answer_value("null");
}
std::optional<vl::fw::Answer> fits_now(const vl::fw::CallerWindow&, State&, const std::string&,
                                       const std::optional<std::uint64_t>&) {
  return std::nullopt;
}
std::optional<vl::fw::Answer> takes_from_the_second(const vl::fw::CallerWindow&, State&, std::string owner_id,
                                                    const std::optional<std::uint64_t>&) {
  (void)owner_id;
  return std::nullopt;
}
int answers_nothing_known(vl::fw::CallerWindow, State&, std::string, std::optional<std::uint64_t>) { return 0; }

using Window = vl::fw::Window;
using Owned = vl::fw::StateOf<State>;
using Owner = vl::fw::Text<"ownerId">;
using Limit = vl::fw::OptionalU64<"limit">;

#if ROW_CASE == 0
constexpr auto ROW = vl::fw::command<&fits, Window, Owned, Owner, Limit>(
    "fits", vl::fw::Mode::Async, vl::fw::CallerRule::MainOnly, vl::fw::Refusal::text("no"));
constexpr auto FIRST_ROW = vl::fw::main_first<&fits_now, &fits, Window, Owned, Owner, Limit>("fits_first");
static_assert(FIRST_ROW.hold != nullptr);
#elif ROW_CASE == 1  // a parameter of another kind: the body wants a view where the row gives a text
constexpr auto ROW = vl::fw::command<&text_as_view, Window, Owned, Owner, Limit>("view", vl::fw::Mode::Async);
#elif ROW_CASE == 2  // a parameter the row lacks
constexpr auto ROW = vl::fw::command<&asks_for_more, Window, Owned, Owner, Limit>("more", vl::fw::Mode::Async);
#elif ROW_CASE == 3  // the row's parameters in another order than the body's
constexpr auto ROW = vl::fw::command<&fits, Window, Owned, Limit, Owner>("order", vl::fw::Mode::Async);
#elif ROW_CASE == 4  // a text taken by a mutable reference
constexpr auto ROW =
    vl::fw::command<&text_as_mutable_reference, Window, Owned, Owner, Limit>("ref", vl::fw::Mode::Async);
#elif ROW_CASE == 5  // managed state taken by value (a copy of the shared record)
constexpr auto ROW = vl::fw::command<&state_by_value, Window, Owned, Owner, Limit>("copy", vl::fw::Mode::Async);
#elif ROW_CASE == 6  // a body whose result the frame cannot answer with
constexpr auto ROW = vl::fw::command<&answers_nothing_known, Window, Owned, Owner, Limit>("int", vl::fw::Mode::Async);
#elif ROW_CASE == 7  // a main-only row that never takes the caller's window
vl::fw::Answer no_window(State&) { return vl::fw::answer_value("null"); }
constexpr auto ROW = vl::fw::command<&no_window, Owned>("nowin", vl::fw::Mode::Sync, vl::fw::CallerRule::MainOnly,
                                                        vl::fw::Refusal::text("no"));
#elif ROW_CASE == 8  // a main-first row's first body that would take a value from its second
constexpr auto ROW = vl::fw::main_first<&takes_from_the_second, &fits, Window, Owned, Owner, Limit>("first");
#elif ROW_CASE == 9  // a main-first row bound to one body
constexpr auto ROW = vl::fw::command<&fits, Window, Owned, Owner, Limit>("one", vl::fw::Mode::MainFirst);
#endif

}  // namespace probe

int main() { return probe::ROW.run == nullptr; }
