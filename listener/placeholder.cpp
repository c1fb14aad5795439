// Keeps the library non-empty while its modules are filled in.
namespace ksv::listener_detail {
int library_anchor() { return 0; }
}  // namespace ksv::listener_detail
