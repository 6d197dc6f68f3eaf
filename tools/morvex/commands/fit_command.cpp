// morvex fit: least-squares fits of x,y points, polynomial or log-linear.
#include <memory>

#include "commands.hpp"
#include "morvexcalc_analysis/polynomial_fit.hpp"
#include "points.hpp"

namespace morvex::tool {

Subcommand add_fit_command(CLI::App& app, Common& common) {
  auto fit = std::make_shared<FitRequest>();
  auto* cmd = app.add_subcommand(
      "fit",
      "Least-squares fit of x,y points (fitdim()), such as an energy calibration from "
      "known lines, or with --log a straight line through log10(y) (fitLOG())");
  cmd->add_option("files", fit->files, "Files of x,y points (two columns, # comments)");
  cmd->add_option("-p,--point", fit->points, "A point X,Y (repeatable)");
  cmd->add_option("--degree", fit->degree, "Polynomial degree")
      ->check(CLI::Range(0, 15))
      ->capture_default_str();
  cmd->add_flag("--log", fit->log,
                "Fit log10(y) = a + b x; x must be consecutive integers (at most 4000)");
  add_output_options(cmd, common);

  return {cmd, [&common, fit] {
            if (fit->files.empty() && fit->points.empty())
              return usage_error("fit needs points: -p X,Y or files of x,y pairs");
            FileResult result;
            result.file = fit->files.empty() ? std::string("points") : fit->files.front();
            try {
              auto lib = std::make_unique<morvex::Library>();
              run_fit(*fit, *lib, result);
              result.ok = true;
            } catch (const UsageError& e) {
              return usage_error(e.what());
            } catch (const analysis::FitError& e) {
              result.error = std::string("cannot fit: ") + e.what();
            } catch (const std::exception& e) {
              result.error = e.what();
            }
            PrintOptions print;
            print.file_column = false;
            return finish(common, {result}, print);
          }};
}

}  // namespace morvex::tool
