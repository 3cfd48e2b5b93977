/*
 * Wraps a byte stream in a protocol session that sends whole messages and reads backend messages
 * one at a time, closing the stream for good on any I/O or decode failure. Receive records server
 * parameters, the cancel key and the transaction status as they pass. SimpleQuery runs one Query
 * message over Send and Receive and reads until ReadyForQuery, keeping at most keepRows rows and
 * the first server error.
 */
#include "internal/pg/session.h"

#include <string>
#include <type_traits>

namespace pg {

Session::Session(std::unique_ptr<Stream> stream) : stream_(std::move(stream)), reader_(*stream_) {}

Session::~Session() { CloseHard(); }

errors::Error Session::Send(std::string_view bytes) {
  if (closed_) return errors::New(kConnClosed);
  errors::Error err = stream_->Write(bytes);
  // After a failed write the stream's state is unknown, so the session closes and later calls
  // return kConnClosed.
  if (err) CloseHard();
  return err;
}

std::pair<BackendMessage, errors::Error> Session::Receive() {
  if (closed_) return {BackendMessage{}, errors::New(kConnClosed)};
  auto [msg, err] = reader_.Next();
  if (err) {
    CloseHard();
    return {BackendMessage{}, err};
  }
  if (auto* ps = std::get_if<ParameterStatus>(&msg)) {
    if (errors::Error perr = KeepParameter(*ps)) {
      CloseHard();
      return {BackendMessage{}, perr};
    }
  } else if (auto* kd = std::get_if<BackendKeyData>(&msg)) {
    processId_ = kd->processId;
    secretKey_ = kd->secretKey;
  } else if (auto* rq = std::get_if<ReadyForQuery>(&msg)) {
    txStatus_ = rq->txStatus;
  } else if (auto* er = std::get_if<ErrorResponse>(&msg)) {
    // A FATAL or PANIC error means the server ends the connection, so the session closes now; the
    // message is still returned to the caller.
    if (ServerError(er->fields).Fatal()) CloseHard();
  }
  return {std::move(msg), errors::Error()};
}

errors::Error Session::KeepParameter(const ParameterStatus& ps) {
  auto it = parameters_.find(ps.name);
  // `bytes` is the total after this update: a new name adds its name and value, a known name swaps
  // its old value's size for the new one's. With a total of 100 and a three-byte value replaced by
  // a twelve-byte one: 100 + 12 - 3 = 109.
  size_t bytes = parameterBytes_ + ps.value.size();
  if (it == parameters_.end()) {
    if (parameters_.size() >= kMaxServerParameters) {
      return errors::New("server sent more than " + std::to_string(kMaxServerParameters) + " parameter settings");
    }
    bytes += ps.name.size();
  } else {
    bytes -= it->second.size();
  }
  if (bytes > kMaxServerParameterBytes) {
    return errors::New("server parameter settings exceed " + std::to_string(kMaxServerParameterBytes) + " bytes");
  }
  // Nothing is stored unless both limits pass, so a refused setting leaves the map and the total
  // unchanged.
  parameterBytes_ = bytes;
  if (it == parameters_.end()) {
    parameters_.emplace(ps.name, ps.value);
  } else {
    it->second = ps.value;
  }
  return {};
}

void Session::SetDeadline(std::optional<Clock::time_point> deadline) {
  if (stream_) stream_->SetDeadline(deadline);
}

void Session::CloseHard() {
  if (closed_) return;
  closed_ = true;
  if (stream_) stream_->Close();
}

void Session::Terminate(std::chrono::nanoseconds grace) {
  if (closed_) return;
  // The deadline bounds how long the farewell write can block; its error is ignored because the
  // stream closes either way.
  stream_->SetDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(grace));
  std::string out;
  fe::Terminate(out);
  (void)stream_->Write(out);
  CloseHard();
}

std::string Session::Parameter(const std::string& name) const {
  auto it = parameters_.find(name);
  return it == parameters_.end() ? std::string() : it->second;
}

std::pair<TextRows, errors::Error> SimpleQuery(Session& session, std::string_view sql, size_t keepRows) {
  std::string out;
  fe::Query(out, sql);
  if (errors::Error err = session.Send(out)) return {{}, err};
  TextRows rows;
  errors::Error first;
  for (;;) {
    auto [msg, err] = session.Receive();
    if (err) return {{}, first ? first : err};
    if (auto* dr = std::get_if<DataRow>(&msg)) {
      // Rows after the first error or beyond keepRows are still read and dropped, keeping the
      // stream in step until ReadyForQuery.
      if (!first && rows.size() < keepRows) rows.push_back(std::move(dr->values));
    } else if (auto* er = std::get_if<ErrorResponse>(&msg)) {
      if (!first) first = errors::Make<ServerError>(er->fields);
      // A fatal error ends the session: no ReadyForQuery follows.
      if (session.Closed()) return {{}, first};
    } else if (std::holds_alternative<ReadyForQuery>(msg)) {
      if (first) return {{}, first};
      return {std::move(rows), errors::Error()};
    } else if (std::holds_alternative<CopyInResponse>(msg) || std::holds_alternative<CopyOutResponse>(msg) ||
               std::holds_alternative<CopyBothResponse>(msg)) {
      // The client runs no COPY; the session cannot be brought back in step.
      session.CloseHard();
      return {{}, errors::New("unexpected COPY response to a simple query")};
    }
    // RowDescription, CommandComplete, EmptyQueryResponse, notices,
    // ParameterStatus and notifications need nothing here.
  }
}

}  // namespace pg
