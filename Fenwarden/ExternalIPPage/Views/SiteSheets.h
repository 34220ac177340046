#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QDialog>

#include "Fenwarden/ExternalIPPage/CountryPicker.h"
#include "Fenwarden/ExternalIPPage/ExternalIPTab.h"
#include "Fenwarden/ExternalIPPage/RelatedNamesSheet.h"
#include "Fenwarden/PlatformUI/ViewRefresh.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace fenwarden {

class AddField;
class ErrorText;
class SearchField;

// The site name sheet, 440 wide: one field, Save or Cancel.
class SiteNameSheetView final : public QDialog {
public:
    SiteNameSheetView(const SiteNameSubject& subject, std::function<void(const std::string&)> save,
                      QWidget* parent = nullptr);

    QLineEdit& field() const { return *nameField; }
    QPushButton& saveButton() const { return *saving; }

private:
    QLineEdit* nameField;
    QPushButton* saving;
};

// The related names sheet, 440 wide, as tall as its names.
class RelatedNamesSheetView final : public QDialog {
public:
    RelatedNamesSheetView(std::unique_ptr<RelatedNamesSheet> sheet, UIModel& model, QWidget* parent = nullptr);

    RelatedNamesSheet& state() { return *sheet; }
    AddField& addField() const { return *adding; }
    ErrorText& problem() const { return *problemText; }
    // The "No related names." line, or the rows.
    QWidget& names() const { return *nameList; }

private:
    void refresh();
    void showNames();

    std::unique_ptr<RelatedNamesSheet> sheet;
    QWidget* nameList;
    QVBoxLayout* rows;
    std::vector<std::string> shown;
    bool rowsMade = false;
    AddField* adding;
    ErrorText* problemText;
    ViewRefresh sheetRefresh;
    ViewRefresh modelRefresh;
};

// The country picker, 340 × 440: a search, the countries, Done.
class CountryPickerView final : public QDialog {
public:
    CountryPickerView(std::unique_ptr<CountryPicker> picker, UIModel& model, QWidget* parent = nullptr);

    CountryPicker& state() { return *picker; }
    SearchField& search() const { return *searchField; }
    // The rows shown, each named by its code.
    QWidget& rows() const { return *list; }

private:
    void refresh();
    void showCountries();

    std::unique_ptr<CountryPicker> picker;
    SearchField* searchField;
    QScrollArea* area;
    QWidget* list = nullptr;
    std::string listed;
    ViewRefresh pickerRefresh;
    ViewRefresh modelRefresh;
};

}  // namespace fenwarden
