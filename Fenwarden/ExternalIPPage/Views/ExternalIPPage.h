#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include "Fenwarden/ExternalIPPage/ExternalIPTab.h"
#include "Fenwarden/PlatformUI/ViewRefresh.h"

class QMenu;

namespace fenwarden {

class AddField;
class AddNote;
class Box;
class EditableList;
class PageServices;
class SwitchLine;

// The page "External IP Address": the watched sites with their add field,
// the checks' preferences and the alerts switch, and the sheets of a site.
// Removals register on the window's undo manager.
class ExternalIPPage final : public QWidget {
public:
    ExternalIPPage(UIModel& model, PageServices& services, QWidget* parent = nullptr);
    ~ExternalIPPage() override;

    ExternalIPTab& state() { return *tab; }
    Box& sitesBox() const { return *sites; }
    QLabel& emptyNote() const { return *noSites; }
    EditableList& list() const { return *siteList; }
    QWidget& warning() const { return *unwatchable; }
    AddField& addField() const { return *adding; }
    AddNote& note() const { return *addNote; }
    QComboBox& refreshPicker() const { return *refreshing; }
    QComboBox& echoPicker() const { return *echo; }
    SwitchLine& alertsSwitch() const { return *alerts; }
    QDialog* nameSheet() const { return openName; }
    QDialog* relatedSheet() const { return openRelated; }
    QDialog* countrySheet() const { return openCountries; }
    // The menu of the site at `index` of the list.
    void fillMenu(size_t index, QMenu& menu);

protected:
    void showEvent(QShowEvent* event) override;
    // The note's symbol is drawn in the palette's colours.
    void changeEvent(QEvent* event) override;

private:
    void showSymbolNote();
    QWidget* makeSitesArea();
    QWidget* makeAddBlock();
    Box* makeChecksBox();
    void refresh();
    void showSheets();

    std::unique_ptr<ExternalIPTab> tab;
    PageServices& services;
    Box* sites = nullptr;
    QLabel* noSites;
    EditableList* siteList;
    std::vector<std::string> listed;
    QWidget* unwatchable;
    AddField* adding;
    AddNote* addNote;
    QComboBox* refreshing;
    QComboBox* echo;
    SwitchLine* alerts;
    QPointer<QDialog> openName;
    QPointer<QDialog> openRelated;
    QPointer<QDialog> openCountries;
    platform::Subscription revealWatch;
    ViewRefresh modelRefresh;
    ViewRefresh tabRefresh;
};

// A note as rich text with its first "%@" drawn as the blocking toggle's
// symbol, `height` points tall, in the palette's secondary text colour.
std::string symbolNoteText(const std::string& note, int height, const QPalette& palette);

}  // namespace fenwarden
