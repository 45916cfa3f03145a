/*
 * Fills the tracker's page slots with the handlers declared in the web headers, one call for each
 * Page value named here. Upload takes two slots: serveUploadForm shows the form and
 * serveUploadPost receives what that form posts.
 */
#include "web/site.hpp"

#include "tracker/tracker.hpp"
#include "web/comments_page.hpp"
#include "web/download_page.hpp"
#include "web/index_page.hpp"
#include "web/info_page.hpp"
#include "web/login_page.hpp"
#include "web/signup_page.hpp"
#include "web/stats_page.hpp"
#include "web/upload_page.hpp"

namespace ostrel {

void installSitePages(Tracker& tracker) {
  tracker.setPage(Page::kIndex, serveIndexPage);
  tracker.setPage(Page::kStats, serveStatsPage);
  tracker.setPage(Page::kComments, serveCommentsPage);
  tracker.setPage(Page::kTorrent, serveDownloadPage);
  tracker.setPage(Page::kUpload, serveUploadForm);
  tracker.setPage(Page::kUploadPost, serveUploadPost);
  tracker.setPage(Page::kLogin, serveLoginPage);
  tracker.setPage(Page::kSignup, serveSignupPage);
  tracker.setPage(Page::kInfo, serveInfoPage);
}

}  // namespace ostrel
