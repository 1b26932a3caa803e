#include "shell/qt/qt_tray.h"

#include <QAction>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QMetaObject>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <array>

#include "shell/log.h"
#include "shell/qt/tray_host.h"
#include "shell/qt/tray_images.h"

namespace k7m::shell::qt {
namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

class QtMenuItem : public MenuItem {
 public:
  explicit QtMenuItem(QAction* action) : action_(action) {}
  ~QtMenuItem() override {
    // A menu adopts its actions; one never put in a menu is ours to free.
    if (action_ && action_->parent() == nullptr) delete action_;
  }
  Status set_text(const std::string& text) override {
    if (!action_) return Error{"the menu item is gone"};
    action_->setText(qs(text));
    return {};
  }
  Result<bool> is_checked() override {
    if (!action_) return Error{"the menu item is gone"};
    return action_->isChecked();
  }
  Status set_checked(bool checked) override {
    if (!action_) return Error{"the menu item is gone"};
    action_->setChecked(checked);
    return {};
  }
  QAction* action() const { return action_; }

 private:
  QPointer<QAction> action_;
};

class QtMenu : public Menu {
 public:
  QtMenu() : menu(std::make_unique<QMenu>()) {}
  std::unique_ptr<QMenu> menu;
  // The items stay alive as long as the menu: the handles share them.
  std::vector<std::shared_ptr<MenuItem>> items;
};

}  // namespace

QIcon to_qicon(const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return {};
  }
  const QImage image(icon.rgba.data(), static_cast<int>(icon.width), static_cast<int>(icon.height),
                     static_cast<int>(icon.width * 4), QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(image.copy()));
}

class QtTrayIcon : public TrayIcon {
 public:
  QtTrayIcon(AppBase& app, TrayIconSpec spec) : app_(app), spec_(std::move(spec)) {}
  App& app() override { return app_; }
  Status set_tooltip(const std::string& tooltip) override {
    spec_.tooltip = tooltip;
    if (icon_) icon_->setToolTip(qs(tooltip));
    return {};
  }
  Status set_look(TrayLook look) override {
    // Kept for the native icon made when a tray comes.
    const bool changed = look != look_;
    look_ = look;
    if (icon_ && changed) icon_->setIcon(picture(look));
    return {};
  }
  const std::string& id() const { return spec_.id; }

  Status create() {
    menu_ = dynamic_cast<QtMenu*>(spec_.menu.get());
    if (spec_.menu && menu_ == nullptr) return Error{"the tray menu was not made by this shell"};
    status_notifier_ = std::make_unique<StatusNotifierHostWatch>([this] { follow_tray_soon(); });
    xembed_ = std::make_unique<XEmbedTrayWatch>([this] { follow_tray_soon(); });
    follow_tray();
    return {};
  }

 private:
  // The kind of tray Qt's icon speaks, which Qt fixes at the first icon.
  enum class Kind { Undecided, StatusNotifier, XEmbed };

  bool tray_present() const {
    switch (kind_) {
      case Kind::StatusNotifier: return status_notifier_->present();
      case Kind::XEmbed: return xembed_->present();
      case Kind::Undecided: break;
    }
    return status_notifier_->present() ||
           (xembed_->present() && status_notifier_->settled());
  }

  // On the next turn of the event loop, once the news that came together
  // are in: a watcher that gives its name up and takes it again at once is
  // then mostly seen as one that stayed, not as one gone, whose absence
  // would let Qt's first icon ask it and wait.
  void follow_tray_soon() {
    if (follow_pending_) return;
    follow_pending_ = true;
    QMetaObject::invokeMethod(
        &context_,
        [this] {
          follow_pending_ = false;
          follow_tray();
        },
        Qt::QueuedConnection);
  }

  // The icon is there exactly while a tray is: one made for a tray that
  // went would not come back by itself in the next panel, so a tray that
  // comes gets a new one at once.
  void follow_tray() {
    const bool present = tray_present();
    if (present && !icon_) {
      if (kind_ == Kind::Undecided) {
        kind_ = status_notifier_->present() ? Kind::StatusNotifier : Kind::XEmbed;
      }
      make_native();
    } else if (!present && icon_) {
      icon_.reset();
    }
    app_.tray_host_changed(present);
  }

  void make_native() {
    icon_ = std::make_unique<QSystemTrayIcon>(picture(look_));
    icon_->setToolTip(qs(spec_.tooltip));
    if (menu_ != nullptr) {
      // Qt opens the context menu on the right click only; a left click
      // arrives as Trigger and never opens it.
      icon_->setContextMenu(menu_->menu.get());
      for (QAction* action : menu_->menu->actions()) {
        if (action->isSeparator()) continue;
        const std::string id = action->data().toString().toStdString();
        QObject::connect(action, &QAction::triggered, icon_.get(), [this, id] {
          if (spec_.on_menu_command) spec_.on_menu_command(app_, MenuEvent{id});
        });
      }
    }
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       if (!spec_.on_tray_event) return;
                       TrayEvent event;
                       event.id = spec_.id;
                       event.button_state = MouseButtonState::Up;
                       switch (reason) {
                         case QSystemTrayIcon::Trigger: event.button = MouseButton::Left; break;
                         case QSystemTrayIcon::DoubleClick:
                           event.kind = TrayEvent::Kind::DoubleClick;
                           break;
                         case QSystemTrayIcon::MiddleClick: event.button = MouseButton::Middle; break;
                         case QSystemTrayIcon::Context: event.button = MouseButton::Right; break;
                         default: return;
                       }
                       spec_.on_tray_event(*this, event);
                     });
    icon_->show();
  }

  // The themed icon is named like the desktop entry (the identifier), as
  // the window's is, and the other looks add a suffix to it; an installed
  // client finds them in the hicolor theme, scalable. The pictures built in
  // serve where the theme has none: every size, so that an SNI host (which
  // gets them all as IconPixmap) and an XEmbed tray pick a sharp one at any
  // scale.
  QIcon picture(TrayLook look) {
    const auto index = static_cast<std::size_t>(look);
    if (index >= pictures_.size()) return {};
    if (pictures_[index].isNull()) {
      static constexpr std::array<std::string_view, 4> kNames{"idle", "mic-on", "mic-off",
                                                               "talking"};
      QIcon built_in;
      for (const TrayImage& image : tray_images()) {
        if (image.look != kNames[index]) continue;
        QPixmap pixmap;
        if (pixmap.loadFromData(reinterpret_cast<const uchar*>(image.png.data()),
                                static_cast<uint>(image.png.size()), "PNG")) {
          built_in.addPixmap(pixmap);
        }
      }
      if (look == TrayLook::Idle && built_in.isNull()) built_in = to_qicon(spec_.icon);
      QString name = QGuiApplication::desktopFileName();
      if (look != TrayLook::Idle) name += QLatin1Char('-') + QLatin1String(kNames[index]);
      pictures_[index] = QIcon::fromTheme(name, built_in);
    }
    return pictures_[index];
  }

  AppBase& app_;
  TrayIconSpec spec_;
  TrayLook look_ = TrayLook::Idle;
  std::array<QIcon, 4> pictures_;
  QtMenu* menu_ = nullptr;
  std::unique_ptr<QSystemTrayIcon> icon_;
  Kind kind_ = Kind::Undecided;
  QObject context_;  // a follow still queued goes with the icon
  bool follow_pending_ = false;
  std::unique_ptr<StatusNotifierHostWatch> status_notifier_;
  std::unique_ptr<XEmbedTrayWatch> xembed_;
};

QtTray::QtTray(AppBase& app) : app_(app) {}
QtTray::~QtTray() = default;

Result<std::shared_ptr<MenuItem>> QtTray::create_item(const MenuEntry& entry) {
  auto* action = new QAction(qs(entry.label));
  if (entry.kind == MenuEntryKind::Separator) {
    action->setSeparator(true);
  } else {
    action->setData(qs(entry.id));
    action->setEnabled(entry.enabled);
    if (entry.kind == MenuEntryKind::Check) {
      // A checkable QAction flips its own mark before triggered() fires.
      action->setCheckable(true);
      action->setChecked(entry.checked);
    }
  }
  return std::shared_ptr<MenuItem>(std::make_shared<QtMenuItem>(action));
}

Result<std::shared_ptr<Menu>> QtTray::create_menu(
    const std::vector<std::shared_ptr<MenuItem>>& entries) {
  auto menu = std::make_shared<QtMenu>();
  for (const auto& entry : entries) {
    auto* item = dynamic_cast<QtMenuItem*>(entry.get());
    if (item == nullptr || item->action() == nullptr) {
      return Error{"a menu entry was not made by this shell"};
    }
    item->action()->setParent(menu->menu.get());
    menu->menu->addAction(item->action());
  }
  menu->items = entries;
  return std::shared_ptr<Menu>(std::move(menu));
}

Result<TrayIcon*> QtTray::create_tray_icon(TrayIconSpec spec) {
  auto icon = std::make_unique<QtTrayIcon>(app_, std::move(spec));
  if (auto status = icon->create(); !status) return Error{status.error()};
  icons_.push_back(std::move(icon));
  return static_cast<TrayIcon*>(icons_.back().get());
}

TrayIcon* QtTray::tray_icon(std::string_view id) {
  for (auto& icon : icons_) {
    if (icon->id() == id) return icon.get();
  }
  return nullptr;
}

}  // namespace k7m::shell::qt
