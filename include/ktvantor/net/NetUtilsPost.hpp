// NetUtilsPost: form POSTs (every request of the remote table service travels through them), JSON
// POSTs and the PDF multipart upload, over the shared HttpSession.
//
// The form body: for each parameter, in order, formEncode(name) "=" formEncode(value), joined by
// "&", sent as UTF-8 with "Content-Type: application/x-www-form-urlencoded", method "POST",
// timeout 60 seconds. The status is not checked: the answer is the response body as UTF-8 text,
// or nothing on a transport error or a body that is missing or not UTF-8.
//
// Threading: callbacks and futures complete on the session's delivery thread. The synchronous
// forms block the caller until the answer has arrived; called on the delivery thread they print
// "NetUtilsPost.syncPost: refused on the HTTP delivery thread" and return nothing at once.
// Failure: nothing throws; a transport error prints "Ooops! Something went wrong: " + the error.
#pragma once

#include "ktvantor/net/HttpSession.hpp"
#include "ktvantor/net/KTURLParameters.hpp"
#include "ktvantor/platform/Types.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ktv {

class NetUtilsPost {
 public:
  NetUtilsPost() = delete;
  using Callback = std::function<void(std::optional<std::string> answer)>;

  // The form POST; `callback` gets the answer on the delivery thread.
  static void asyncPost(const KTURLParameters& urlParameters, Callback callback);
  // The same, blocking the caller until the answer has arrived.
  [[nodiscard]] static std::optional<std::string> syncPost(const KTURLParameters& urlParameters);
  // The same as a future; the request carries, after the form content type, the values
  // "application/json" for "Content-Type" (one header: "application/x-www-form-urlencoded,
  // application/json" without the space) and "Accept". Prints "NetUtilsPost.cuncurrentlyAsyncPost"
  // at the start and "NetUtilsPost.cuncurrentlyAsyncPost: done" or "...: error" at the end.
  [[nodiscard]] static std::future<std::optional<std::string>> cuncurrentlyAsyncPost(
      const KTURLParameters& urlParameters);

  // POST of the parameters as JSON ("Content-Type: application/json"); a failure prints
  // "NetUtilsPost.asyncPost: error 1" and calls back with nothing.
  static void asyncPost(std::string endPointUrl, const nlohmann::json& parameters, Callback callback);
  // Blocking form POST of a dictionary (parameters in key order).
  [[nodiscard]] static std::optional<std::string> syncPost(
      std::string url, const std::map<std::string, std::string>& parameters);

  // Multipart upload of a PDF file with the parameters (createBodyForPDF, file field
  // "fileToUpload", boundary "Boundary-" + an upper-case UUID). `callback` gets the answer text,
  // or pdfFailureText when the file cannot be read, the transfer fails or the answer is not text.
  static void postPDFFile(std::filesystem::path localFileUrl, std::string remoteUrl,
                          std::map<std::string, std::string> parameters,
                          std::function<void(std::string)> callback);
  // For each parameter: "--" B "\r\n" "Content-Disposition: form-data; name=\"" K "\"\r\n\r\n" V
  // "\r\n"; then "--" B "\r\n" "Content-Disposition: form-data; name=\"" filePathKey "\";
  // filename=\"" filename "\"\r\n" "Content-Type: application/pdf\r\n\r\n", the PDF bytes, "\r\n",
  // "--" B "--\r\n". A '"', CR or LF in a name is sent as %22, %0D, %0A.
  [[nodiscard]] static Data createBodyForPDF(const std::map<std::string, std::string>& withParameters,
                                             const std::string& filePathKey, const Data& pdfDataKey,
                                             const std::string& boundary, const std::string& filename);
  // "\"response\": \"99\",\n\"message\": \"Errore di comunicazione con il server\""
  static const std::string pdfFailureText;

  // A form component: every byte percent-encoded except A-Z a-z 0-9 "-._~/?" (the URL-query set
  // without ":#[]@!$&'()*+,;=").
  [[nodiscard]] static std::string formEncode(std::string_view text);
  // The form body of the parameters.
  [[nodiscard]] static std::string formBody(const std::vector<KTParameter>& parameters);
  // The request asyncPost sends.
  [[nodiscard]] static HttpRequest formRequest(const KTURLParameters& urlParameters);
};

}  // namespace ktv
