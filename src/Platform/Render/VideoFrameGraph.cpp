/*
 * Passes a picture through the active effects in list order, each stage working on what the stage
 * before it produced. The two frame entry points differ in where the result lands, a fresh buffer
 * or the caller's own bytes, and share one loop; the planar path has its own loop, in which the
 * effects all draw on the same picture. Each rendering path first picks the effects active at the
 * given time, then lets the trace step decide whether there is anything to run, so that step's
 * return value matters even with tracing off.
 */
#include "Platform/Render/VideoFrameGraph.h"

#include "Platform/Foundation/Numbers.h"

namespace kivo {

Frame VideoFrameGraph::render(const Frame& frame, const MediaTime& time, RenderContext& context) const {
    const Texture input = context.makeTexture(frame);
    Frame output = context.makeBuffer(input.width(), input.height());
    return run(input, std::move(output), time, context, false);
}

Frame VideoFrameGraph::renderConsuming(Frame frame, const MediaTime& time, RenderContext& context) const {
    // A frame whose bytes are shared must not be drawn over, so it takes the path that makes a
    // separate output buffer.
    if (!frame.isDetached()) return render(frame, time, context);
    const Texture input = context.makeTexture(frame);
    // Gives up this function's own handle; from here on the picture is reached through input,
    // which serves as both source and target of the run.
    frame = Frame();
    return run(input, input, time, context, true);
}

std::vector<RenderEffect*> VideoFrameGraph::activeEffects(const MediaTime& time) const {
    std::vector<RenderEffect*> active;
    for (const auto& effect : effects) {
        // Empty slots are dropped here, so the loops over the result need no null check. The
        // pointers are borrowed from the shared pointers in effects, which must stay unchanged
        // while the list is in use.
        if (effect && effect->isActive(time)) active.push_back(effect.get());
    }
    return active;
}

bool VideoFrameGraph::traceFrame(const std::vector<RenderEffect*>& active, const MediaTime& time, int width,
                                 int height) {
    if (!renderDebugEnabled()) return !active.empty();
    const QString size = QString::number(width) + u'x' + QString::number(height);
    const QString seconds = Numbers::fixed(time.seconds(), 3);
    if (active.empty()) {
        renderDebugPrint(QStringLiteral("native graph copy-only frame pts=") + seconds + QStringLiteral(" size=") + size);
        return false;
    }
    QStringList ids;
    for (const RenderEffect* effect : active) ids << effect->id();
    renderDebugPrint(QStringLiteral("native graph frame pts=") + seconds + QStringLiteral(" activeEffects=") +
                     ids.join(u',') + QStringLiteral(" size=") + size);
    return true;
}

QString VideoFrameGraph::stageName(const RenderEffect& effect, int stage, int count) {
    return QStringLiteral("native graph effect=") + effect.id() + QStringLiteral(" stage=") + QString::number(stage) +
           u'/' + QString::number(count);
}

Frame VideoFrameGraph::run(const Frame& input, Frame output, const MediaTime& time, RenderContext& context,
                           bool inPlace) const {
    const int width = input.width();
    const int height = input.height();
    const std::vector<RenderEffect*> active = activeEffects(time);
    if (!traceFrame(active, time, width, height)) {
        context.copy(input, output);
        return output;
    }
    const int n = static_cast<int>(active.size());
    const bool traced = renderDebugEnabled();
    Texture current = input;
    for (int k = 1; k <= n; ++k) {
        RenderEffect* effect = active[static_cast<size_t>(k - 1)];
        // With three effects, stages 1 and 2 each get a new buffer and stage 3 writes into output.
        // In place, every stage gets output as its target, so an effect then reads and writes the
        // same picture.
        Texture target = (k == n || inPlace) ? output : context.makeBuffer(width, height);
        const QString stage = traced ? stageName(*effect, k, n) : QString();
        if (traced) renderDebugPrint(stage + QStringLiteral(" begin"));
        effect->render(current, target, time, context);
        if (traced) renderDebugPrint(stage + QStringLiteral(" end"));
        current = target;
    }
    return output;
}

bool VideoFrameGraph::drawsOnPlanarFrames(const MediaTime& time) const {
    for (const RenderEffect* effect : activeEffects(time)) {
        // One effect without planar support rules out the whole picture; with no active effects
        // the loop never runs and the answer is true.
        if (!effect->drawsOnPlanarFrames()) return false;
    }
    return true;
}

void VideoFrameGraph::renderPlanar(PlanarFrame& picture, const MediaTime& time, RenderContext& context) const {
    const std::vector<RenderEffect*> active = activeEffects(time);
    if (!traceFrame(active, time, picture.width(), picture.height())) return;
    const int n = static_cast<int>(active.size());
    const bool traced = renderDebugEnabled();
    for (int k = 1; k <= n; ++k) {
        RenderEffect* effect = active[static_cast<size_t>(k - 1)];
        const QString stage = traced ? stageName(*effect, k, n) : QString();
        if (traced) renderDebugPrint(stage + QStringLiteral(" begin"));
        effect->renderPlanar(picture, time, context);
        if (traced) renderDebugPrint(stage + QStringLiteral(" end"));
    }
}

}  // namespace kivo
