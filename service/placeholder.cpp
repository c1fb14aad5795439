// Keeps the library non-empty while the service's modules are filled in.
namespace ksv::service_detail {
int library_anchor() { return 0; }
}  // namespace ksv::service_detail
