// Fix hints and URL verification.
namespace diagnose {}
