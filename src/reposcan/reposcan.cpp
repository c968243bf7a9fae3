// The repository scanner: read-only views of a source tree and what they reveal.
namespace reposcan {}
