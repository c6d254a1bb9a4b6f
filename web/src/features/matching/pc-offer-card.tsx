import type * as React from "react"
import { IconTrendingUp2 } from "@tabler/icons-react"

import { Badge } from "@/components/ui/badge"
import { Card, CardAction, CardDescription, CardFooter, CardHeader, CardTitle } from "@/components/ui/card"

/** The service's one PC offer; its texts are fixed, only the action changes with the step. */
export function PcOfferCard({ actionEl }: { actionEl: React.ReactNode }) {
  return (
    <div className="grid grid-cols-1 px-4 lg:px-6">
      <Card className="@container/card bg-gradient-to-t from-primary/5 to-card">
        <CardHeader>
          <CardDescription>PC chơi game</CardDescription>
          <CardTitle className="text-xl font-semibold tabular-nums @[250px]/card:text-2xl">Giá máy: 10.000 đ/giờ</CardTitle>
          <CardAction>
            <Badge variant="outline">
              <IconTrendingUp2 />
              Tiêu chuẩn
            </Badge>
          </CardAction>
        </CardHeader>
        <CardFooter className="flex-col items-start gap-1.5 text-lg">
          <div>Chơi các game phổ biến</div>
          <div className="text-muted-foreground">Fifa Online 4, Valorant, PUBG</div>
          {actionEl}
        </CardFooter>
      </Card>
    </div>
  )
}
