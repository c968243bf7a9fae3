// The platform's projects as the client reads them.
#pragma once

#include <string>

namespace tolvane {

// A service as a project's detail lists it (GET /api/projects/{id}).
struct projectService {
  std::string slug, kind, status;
  template <class V>
  void fields(V& v) {
    v("slug", slug);
    v("kind", kind);
    v("status", status);
  }
};

// A custom domain as a project's detail lists it.
struct projectDomain {
  std::string domain;
  bool verified = false;
  template <class V>
  void fields(V& v) {
    v("domain", domain);
    v("verified", verified);
  }
};

// The owner a project's detail names.
struct projectOwner {
  std::string name, email;
  template <class V>
  void fields(V& v) {
    v("name", name);
    v("email", email);
  }
};

// The API path of the project with this id.
inline std::string projectPath(const std::string& projectId) {
  return "/api/projects/" + projectId;
}

// The API path of the environment with this id.
inline std::string environmentPath(const std::string& environmentId) {
  return "/api/environments/" + environmentId;
}

}  // namespace tolvane
