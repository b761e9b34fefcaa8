/*
 * Sends POST requests through the shared HttpSession in three shapes: URL-form bodies built from
 * KTURLParameters, JSON bodies from an nlohmann::json value, and a multipart upload of one PDF
 * file. The form entry points all build their request with formRequest, and their answers pass
 * through answerOf, which turns a failed transfer into nothing after printing the framework's
 * error line. Asynchronous variants hand the answer to the caller's callback, or to a future, from
 * the session's completion, while syncPost blocks on HttpSession::perform. postPDFFile always
 * hands its callback text, with pdfFailureText standing in for any failure.
 */
#include "ktvantor/net/NetUtilsPost.hpp"

#include "ktvantor/core/detail/Guarded.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/platform/Uuid.hpp"
#include "net/NetSupport.hpp"
#include "platform/PercentEncoding.hpp"

#include <memory>

namespace ktv {

// Fixed answer given to postPDFFile callbacks when the file cannot be read or the transfer fails,
// so those callers receive text in every case.
const std::string NetUtilsPost::pdfFailureText =
    "\"response\": \"99\",\n\"message\": \"Errore di comunicazione con il server\"";

namespace {

// The answer of a form or JSON POST: the body as text, or nothing (printing the transport error).
std::optional<std::string> answerOf(const HttpResponse& response) {
  // Only transportOk is checked; nothing here looks at a status code, so the body of any response
  // that arrived is passed on.
  if (!response.transportOk()) {
    detail::printTransportError(response);
    return std::nullopt;
  }
  return response.bodyText();
}

// Appends the raw bytes with no terminator, so the multipart builder can mix text and binary parts
// in one buffer.
void appendText(Data& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

std::string NetUtilsPost::formEncode(std::string_view text) {
  return detail::percentEncode(text, "/?");
}

// Joins name=value pairs with '&' in the given order, each side passed through formEncode;
// duplicate names are kept. For {x,1},{y,2} the body is x=1&y=2, and no parameters give an empty
// body.
std::string NetUtilsPost::formBody(const std::vector<KTParameter>& parameters) {
  std::string body;
  for (const auto& p : parameters) {
    if (!body.empty()) body.push_back('&');
    body += formEncode(p.name);
    body.push_back('=');
    body += formEncode(p.value);
  }
  return body;
}

// Uses urlParameters.path as the URL, a timeout of 60 and the form content type; the other form
// entry points start from this request.
HttpRequest NetUtilsPost::formRequest(const KTURLParameters& urlParameters) {
  const std::string body = formBody(urlParameters.parameters);
  return HttpRequest{.url = urlParameters.path,
                     .method = "POST",
                     .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                     .body = {Data(body.begin(), body.end())},
                     .timeout = 60};
}

void NetUtilsPost::asyncPost(const KTURLParameters& urlParameters, Callback callback) {
  HttpSession::shared().start(
      formRequest(urlParameters), [callback = std::move(callback)](HttpResponse&& response) {
        auto answer = answerOf(response);
        if (callback) detail::invokeGuarded("NetUtilsPost.asyncPost callback", callback, std::move(answer));
      });
}

// Nothing both when perform gives no response and when the transfer failed.
std::optional<std::string> NetUtilsPost::syncPost(const KTURLParameters& urlParameters) {
  const auto response = HttpSession::shared().perform(formRequest(urlParameters), "NetUtilsPost.syncPost");
  if (!response) return std::nullopt;
  return answerOf(*response);
}

std::future<std::optional<std::string>> NetUtilsPost::cuncurrentlyAsyncPost(
    const KTURLParameters& urlParameters) {
  print("NetUtilsPost.cuncurrentlyAsyncPost");
  // The body stays form-encoded; the JSON headers are added to the ones formRequest already set.
  auto request = formRequest(urlParameters);
  request.headers.add("Content-Type", "application/json");
  request.headers.add("Accept", "application/json");
  // The promise is shared so the completion can own it while the caller keeps the future;
  // set_value runs once, when the response arrives.
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  HttpSession::shared().start(std::move(request), [promise](HttpResponse&& response) {
    auto answer = answerOf(response);
    print(answer ? "NetUtilsPost.cuncurrentlyAsyncPost: done" : "NetUtilsPost.cuncurrentlyAsyncPost: error");
    promise->set_value(std::move(answer));
  });
  return future;
}

void NetUtilsPost::asyncPost(std::string endPointUrl, const nlohmann::json& parameters, Callback callback) {
  const std::string body = parameters.dump();
  // Unlike formRequest, no timeout is set, so whatever HttpRequest holds by default applies.
  HttpRequest request{.url = std::move(endPointUrl),
                      .method = "POST",
                      .headers = {{"Content-Type", "application/json"}},
                      .body = {Data(body.begin(), body.end())}};
  HttpSession::shared().start(std::move(request), [callback = std::move(callback)](HttpResponse&& response) {
    // The same test as answerOf, but with its own error line and without the transport error text.
    auto answer = response.transportOk() ? response.bodyText() : std::nullopt;
    if (!answer) print("NetUtilsPost.asyncPost: error 1");
    if (callback) detail::invokeGuarded("NetUtilsPost.asyncPost callback", callback, std::move(answer));
  });
}

std::optional<std::string> NetUtilsPost::syncPost(std::string url,
                                                  const std::map<std::string, std::string>& parameters) {
  // The map is iterated in key order, so the pairs go out sorted by name.
  return syncPost(KTURLParameters(std::move(url), parameters));
}

Data NetUtilsPost::createBodyForPDF(const std::map<std::string, std::string>& withParameters,
                                    const std::string& filePathKey, const Data& pdfDataKey,
                                    const std::string& boundary, const std::string& filename) {
  Data body;
  // Room for the file plus 256 bytes of headers per part (one per parameter and one for the file);
  // longer headers only cause a reallocation.
  body.reserve(pdfDataKey.size() + 256 * (withParameters.size() + 1));
  // One text part per parameter; only names go through headerSafe, values are copied as they are.
  for (const auto& [key, value] : withParameters) {
    appendText(body, "--" + boundary + "\r\n");
    appendText(body, "Content-Disposition: form-data; name=\"" + detail::headerSafe(key) + "\"\r\n\r\n");
    appendText(body, value + "\r\n");
  }
  // The file part comes last and the delimiter with a trailing -- closes the body. With boundary B
  // and {a:1}, the body starts --B CRLF Content-Disposition: form-data; name="a" CRLF CRLF 1 CRLF.
  appendText(body, "--" + boundary + "\r\n");
  appendText(body, "Content-Disposition: form-data; name=\"" + detail::headerSafe(filePathKey) +
                       "\"; filename=\"" + detail::headerSafe(filename) + "\"\r\n");
  appendText(body, "Content-Type: application/pdf\r\n\r\n");
  body.insert(body.end(), pdfDataKey.begin(), pdfDataKey.end());
  appendText(body, "\r\n--" + boundary + "--\r\n");
  return body;
}

void NetUtilsPost::postPDFFile(std::filesystem::path localFileUrl, std::string remoteUrl,
                               std::map<std::string, std::string> parameters,
                               std::function<void(std::string)> callback) {
  auto deliver = [callback = std::move(callback)](std::string text) {
    if (callback) detail::invokeGuarded("NetUtilsPost.postPDFFile callback", callback, std::move(text));
  };
  const auto pdf = detail::readFileBytes(localFileUrl);
  // An unreadable or non-regular file ends here, and the callback runs on the caller's thread with
  // pdfFailureText.
  if (!pdf) {
    print("NetUtilsPost.postPDFFile: cannot read " + localFileUrl.string());
    deliver(pdfFailureText);
    return;
  }
  // A fresh UUID per upload makes it unlikely that the boundary also occurs inside the PDF bytes.
  const std::string boundary = "Boundary-" + newUuidString();
  HttpRequest request{.url = std::move(remoteUrl),
                      .method = "POST",
                      .headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                      .body = {createBodyForPDF(parameters, "fileToUpload", *pdf, boundary,
                                                localFileUrl.filename().string())}};
  // deliver is moved along, so the callback runs once, with the body or with pdfFailureText.
  HttpSession::shared().start(std::move(request), [deliver = std::move(deliver)](HttpResponse&& response) {
    auto answer = answerOf(response);
    deliver(answer ? std::move(*answer) : pdfFailureText);
  });
}

}  // namespace ktv
