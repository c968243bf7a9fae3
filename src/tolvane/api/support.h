// The account's support tickets: the list, one ticket's thread, opening one, replying and
// closing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "tolvane/api/client.h"

namespace tolvane {

// A ticket as the list and a thread's head give it.
struct ticketRow {
  std::string id, subject, status, department, priority, lastRepliedBy;
  int64_t replyCount = 0;
  std::string preview;  // the start of the latest message
  std::string service;
  std::string createdAt, updatedAt;
  template <class V>
  void fields(V& v) {
    v("id", id);
    v("subject", subject);
    v("status", status);
    v("department", department);
    v("priority", priority);
    v("last_replied_by", lastRepliedBy);
    v("reply_count", replyCount);
    v("preview", preview);
    v("service", service, nullptr, kOmitEmpty);
    v("created_at", createdAt);
    v("updated_at", updatedAt);
  }
};

// A reply as the platform has it: written by the user when it names one, else by support.
struct ticketReply {
  std::string id;
  std::optional<std::string> userId;
  std::string message, createdAt;
  template <class V>
  void fields(V& v) {
    v("id", id);
    v("user_id", userId);
    v("message", message);
    v("created_at", createdAt);
  }
};

// One ticket with its whole thread (GET /api/tickets/{id}).
struct ticketDetail {
  ticketRow ticket;
  std::vector<ticketReply> replies;
  template <class V>
  void fields(V& v) {
    v("ticket", ticket);
    v("replies", replies);
  }
};

// What opening a ticket answers with: the department and priority the platform applied.
struct ticketCreated {
  std::string id, department, priority;
  template <class V>
  void fields(V& v) {
    v("id", id);
    v("department", department);
    v("priority", priority);
  }
};

// A ticket to open. Empty department and priority let the platform apply its defaults; a
// service, when named by its id, is attached.
struct ticketRequest {
  std::string subject, message, department, priority;
  std::optional<std::string> serviceId;
};

// Only the filters that are set go into the query; the words are the platform's to check.
Result<std::vector<ticketRow>> listTickets(const Client& c, const std::string& department,
                                           const std::string& status);
// A ticket id is escaped, so that it stays one path segment.
Result<ticketDetail> getTicket(const Client& c, const std::string& ticketId);
Result<ticketCreated> createTicket(const Client& c, const ticketRequest& t);
Status replyToTicket(const Client& c, const std::string& ticketId, const std::string& message);
Status closeTicket(const Client& c, const std::string& ticketId);

}  // namespace tolvane
