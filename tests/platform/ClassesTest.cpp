#include "platform/Classes.h"

#include <gtest/gtest.h>
#include <string>

namespace zd {
namespace {

// Records its destruction in a shared journal.
class TJournalForm : public TForm {
public:
    TJournalForm(TComponent* owner, std::string& journal, char tag)
        : TForm(owner)
        , FJournal(journal)
        , FTag(tag) {}
    ~TJournalForm() override { FJournal.push_back(FTag); }

private:
    std::string& FJournal;
    char FTag;
};

TEST(TApplication, FreeFormsNewestFirstIncludingFormsOwnedByForms) {
    std::string journal;
    TApplication& app = Application();
    auto* first = new TJournalForm(&app, journal, 'a');
    app.AddForm(first);
    new TJournalForm(first, journal, 'c'); // owned by the first form, freed with it
    app.AddForm(new TJournalForm(&app, journal, 'b'));
    app.AddForm(new TJournalForm(nullptr, journal, 'd')); // added, but no component owner
    app.FreeForms();
    // A form records itself before the base destructor frees what it owns.
    EXPECT_EQ(journal, "bacd");
    EXPECT_TRUE(app.Forms().empty());
    EXPECT_EQ(app.MainForm(), nullptr);
    EXPECT_EQ(app.ComponentCount(), 0);
}

} // namespace
} // namespace zd
